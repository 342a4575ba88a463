'use strict';

const native = require('./lib/native');
const { layout } = require('./lib/layout');

const addon = native.load('quorvelle_hot_bridge');
// The package's second module, with what lies beyond the add-on's surface.
const extras = native.load('quorvelle_hot_bridge_extras');
const { createSpawnPeer } = require('./lib/spawn_peer');
const { readPacket, answerSlot } = require('./lib/slots');
const { statusCodes, rttErrorCodes, describeStatus, describeRttError } = require('./lib/codes');
const { codes: errorCodes } = require('./lib/errors');

// The peer's end shows the region's layout too: the same object. Its module
// is loaded once per thread, so the property is new here unless this file is
// evaluated again over a module already loaded.
if (!Object.hasOwn(extras.HotBridgePeer, 'layout')) {
  Object.defineProperty(extras.HotBridgePeer, 'layout', { value: layout, enumerable: true });
}

// The package's own objects close at the end of a `using` block. (The
// add-on's classes keep exactly their members.)
function dispose() {
  this.close();
}
for (const { prototype } of [extras.HotBridgeWaiter, extras.HotBridgeLoopSession, extras.HotBridgePeer]) {
  if (!Object.hasOwn(prototype, Symbol.dispose)) {
    Object.defineProperty(prototype, Symbol.dispose, { value: dispose, writable: true, configurable: true });
  }
}
function createBridgeObjects(...args) {
  const objects = extras.createBridgeObjects(...args);
  Object.defineProperty(objects, Symbol.dispose, { value: dispose, writable: true, configurable: true });
  return objects;
}

module.exports = {
  HotBridgeSession: addon.HotBridgeSession,
  createSession: addon.createSession,
  RttSession: addon.RttSession,
  createBridgeObjects,
  spawnPeer: createSpawnPeer({
    HotBridgeSession: addon.HotBridgeSession,
    createBridgeObjects,
    createHandOver: extras.createHandOver,
  }),
  HotBridgeWaiter: extras.HotBridgeWaiter,
  // The session's members, served by this thread's own event loop.
  HotBridgeLoopSession: extras.HotBridgeLoopSession,
  HotBridgePeer: extras.HotBridgePeer,
  layout,
  readPacket,
  answerSlot,
  statusCodes,
  rttErrorCodes,
  describeStatus,
  describeRttError,
  errorCodes,
};
