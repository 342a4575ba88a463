'use strict';
// HotBridgeSession construction, its two simple members and its teardown.
require('./bridge_construction').describeConstruction('addon', 'HotBridgeSession');
