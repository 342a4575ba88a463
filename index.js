'use strict';

const path = require('path');

// Where `npm install` (cmake-js) puts the add-on; the Windows cross build
// keeps its own folder so that both can live in one checkout.
const releaseDir =
  process.platform === 'win32'
    ? path.join(__dirname, 'build', 'win32-x64', 'Release')
    : path.join(__dirname, 'build', 'Release');
const binary = path.join(releaseDir, 'quorvelle_hot_bridge.node');

let addon;
try {
  addon = require(binary);
} catch (error) {
  if (error && error.code === 'MODULE_NOT_FOUND') {
    const hint =
      process.platform === 'win32' ? 'npm run build:windows' : 'npm install (or npm run build)';
    throw new Error(
      `quorvelle-hot-bridge: the native add-on is not built (looked for ${binary}). ` +
        `Build it with \`${hint}\` in ${__dirname}.`,
      { cause: error },
    );
  }
  throw error;
}

// Built beside the add-on by the same build.
const extras = require(path.join(releaseDir, 'quorvelle_hot_bridge_extras.node'));

module.exports = {
  HotBridgeSession: addon.HotBridgeSession,
  createSession: addon.createSession,
  RttSession: addon.RttSession,
  HotBridgeWaiter: extras.HotBridgeWaiter,
};
