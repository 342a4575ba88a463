'use strict';
// HotBridgeSession construction, its two simple members and its teardown.
require('./support/bridge_construction').describeConstruction('addon', 'HotBridgeSession');
