'use strict';

const path = require('path');

// Where `npm install` (cmake-js) puts the add-on; the Windows cross build
// keeps its own folder so that both can live in one checkout.
const releaseDir =
  process.platform === 'win32'
    ? path.join(__dirname, 'build', 'win32-x64', 'Release')
    : path.join(__dirname, 'build', 'Release');
const binary = path.join(releaseDir, 'quorvelle_hot_bridge.node');

// The extras module sits beside the add-on and is loaded the same way.
const extrasBinary = path.join(path.dirname(binary), 'quorvelle_hot_bridge_extras.node');

function load(file) {
  try {
    return require(file);
  } catch (error) {
    if (error && error.code === 'MODULE_NOT_FOUND') {
      const hint =
        process.platform === 'win32' ? 'npm run build:windows' : 'npm install (or npm run build)';
      throw new Error(
        `quorvelle-hot-bridge: the native add-on is not built (looked for ${file}). ` +
          `Build it with \`${hint}\` in ${__dirname}.`,
        { cause: error },
      );
    }
    throw error;
  }
}

const addon = load(binary);
const extras = load(extrasBinary);
const { createSpawnPeer } = require('./lib/spawn_peer');

module.exports = {
  HotBridgeSession: addon.HotBridgeSession,
  createSession: addon.createSession,
  RttSession: addon.RttSession,
  createBridgeObjects: extras.createBridgeObjects,
  spawnPeer: createSpawnPeer({
    HotBridgeSession: addon.HotBridgeSession,
    createBridgeObjects: extras.createBridgeObjects,
    setInheritable: extras.setInheritable,
  }),
  HotBridgeWaiter: extras.HotBridgeWaiter,
};
