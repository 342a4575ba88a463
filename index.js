'use strict';

const native = require('./lib/native');

const addon = native.load('quorvelle_hot_bridge');

module.exports = {
  HotBridgeSession: addon.HotBridgeSession,
  createSession: addon.createSession,
  RttSession: addon.RttSession,
};
