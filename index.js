'use strict';

const native = require('./lib/native');

const addon = native.load('quorvelle_hot_bridge');
// The package's second module, with what lies beyond the add-on's surface.
const extras = native.load('quorvelle_hot_bridge_extras');
const { createSpawnPeer } = require('./lib/spawn_peer');

module.exports = {
  HotBridgeSession: addon.HotBridgeSession,
  createSession: addon.createSession,
  RttSession: addon.RttSession,
  createBridgeObjects: extras.createBridgeObjects,
  spawnPeer: createSpawnPeer({
    HotBridgeSession: addon.HotBridgeSession,
    createBridgeObjects: extras.createBridgeObjects,
    createHandOver: extras.createHandOver,
  }),
  HotBridgeWaiter: extras.HotBridgeWaiter,
  HotBridgePeer: extras.HotBridgePeer,
};
