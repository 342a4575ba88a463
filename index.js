'use strict';

const native = require('./lib/native');

const addon = native.load('quorvelle_hot_bridge');
// The package's second module, with what lies beyond the add-on's surface.
const extras = native.load('quorvelle_hot_bridge_extras');

module.exports = {
  HotBridgeSession: addon.HotBridgeSession,
  createSession: addon.createSession,
  RttSession: addon.RttSession,
  HotBridgeWaiter: extras.HotBridgeWaiter,
};
