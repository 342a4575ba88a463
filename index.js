'use strict';

const native = require('./lib/native');
const { layout } = require('./lib/layout');

const addon = native.load('quorvelle_hot_bridge');
// The package's second module, with what lies beyond the add-on's surface.
const extras = native.load('quorvelle_hot_bridge_extras');
const { createSpawnPeer } = require('./lib/spawn_peer');

// The peer's end shows the region's layout too: the same object. Its module
// is loaded once per thread, so the property is new here unless this file is
// evaluated again over a module already loaded.
if (!Object.hasOwn(extras.HotBridgePeer, 'layout')) {
  Object.defineProperty(extras.HotBridgePeer, 'layout', { value: layout, enumerable: true });
}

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
  // The session's members, served by this thread's own event loop.
  HotBridgeLoopSession: extras.HotBridgeLoopSession,
  HotBridgePeer: extras.HotBridgePeer,
  layout,
};
