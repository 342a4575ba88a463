'use strict';
// A Node.js host whose peer is a Node.js process too: spawnPeer starts
// peer.js, which publishes frames as large as a slot's packet area through
// both slots; the host answers each with a frame as large, in place.
//   node examples/node_peer/host.js [FRAMES]
const path = require('node:path');
const { once } = require('node:events');
const { spawnPeer, layout } = require('../..'); // in your project: require('quorvelle-hot-bridge')
const { lastJsonLine } = require('../common');
const { answerFrame } = require('./frames');

async function main() {
  const frames = Number(process.argv[2] || 200);
  const { session, child } = await spawnPeer(process.execPath, [path.join(__dirname, 'peer.js'), String(frames)], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let result;
  let code;
  try {
    const view = new Uint8Array(session.getMappingBuffer());
    session.start(
      (slot) => {
        if (!session.claimSlot(slot)) return; // an earlier notice took it
        answerFrame(view, slot);
        session.signalResult(slot);
      },
      (status) => console.error(`hot bridge status ${status}`),
    );
    [result, [code]] = await Promise.all([lastJsonLine(child.stdout), once(child, 'exit')]);
  } finally {
    // A started session keeps the process alive: close it on every way out.
    session.close();
  }
  console.log(
    `node_peer: ${result.ok} of ${frames} frames of ${layout.maxPacketBytes} bytes answered with ` +
      `${layout.maxResultBytes} bytes, median ${result.medianUs} µs for a pair, peer exit code ${code}`,
  );
  if (code !== 0 || result.ok !== frames) process.exitCode = 1;
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
