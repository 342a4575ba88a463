'use strict';
// A host that starts its peer with spawnPeer and echoes its packets: the
// JavaScript peer, or with QHB_EXAMPLE_PEER=c the C one.
//   node examples/spawn_peer/host.js [COUNT]
const { spawnPeer } = require('../..'); // in your project: require('quorvelle-hot-bridge')
const { examplePeer, serveEcho, lastJsonLine } = require('../common');

async function main() {
  const count = Number(process.argv[2] || 1000);
  // The peer gets its own copies of the mapping and the five events; it
  // finds their values in its environment (QHB_*_HANDLE, or on Windows the
  // channel named there).
  const peer = examplePeer([String(count), '64']);
  const { session, child } = await spawnPeer(peer.command, peer.args, {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let result;
  let code;
  try {
    serveEcho(session, count);
    [result, [code]] = await Promise.all([lastJsonLine(child.stdout), require('node:events').once(child, 'exit')]);
  } finally {
    // A started session keeps the process alive: close it on every way out.
    session.close();
  }
  console.log(
    `spawn_peer: ${result.ok} of ${count} packets echoed, median ${result.medianUs} µs, ` +
      `p99 ${result.p99Us} µs, async inject seen: ${result.asyncInject}, peer exit code ${code}`,
  );
  if (code !== 0) process.exitCode = 1;
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
