'use strict';
// The hot bridge part of `npm start`, on the package's public API alone: the
// host starts the example peer with spawnPeer (the JavaScript one, or with
// QHB_EXAMPLE_PEER=c the C one) and echoes its packets in place; the peer
// times each round trip from its publish to the checked result. The same
// code as examples/spawn_peer.
const { once } = require('node:events');
const { spawnPeer } = require('..');
const { examplePeer, serveEcho, lastJsonLine } = require('../examples/common');

const COUNT = Number(process.env.QHB_DEMO_COUNT || 20000);
const PACKET_BYTES = 64;

async function hotBridgeDemo() {
  const peer = examplePeer([String(COUNT), String(PACKET_BYTES)]);
  const { session, child } = await spawnPeer(peer.command, peer.args, {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let run;
  let code;
  try {
    serveEcho(session, COUNT);
    [run, [code]] = await Promise.all([lastJsonLine(child.stdout), once(child, 'exit')]);
  } finally {
    // A started session keeps the process alive: close it on every way out.
    session.close();
  }
  const which = process.env.QHB_EXAMPLE_PEER ? 'the C peer' : 'the JavaScript peer (QHB_EXAMPLE_PEER=c: the C one)';
  console.log(
    `hot bridge: ${run.ok} of ${COUNT} round trips through both slots, ${PACKET_BYTES}-byte packets, with ${which}`,
  );
  console.log(`  median ${run.medianUs} µs, p99 ${run.p99Us} µs, max ${run.maxUs} µs`);
  console.log("  (one round trip: the peer publishes a packet and sets its event, the host's watcher");
  console.log('   wakes, JavaScript claims the slot, copies the packet to the result and signals;');
  console.log('   timed by the peer from its publish to the checked result. p99: 99 of 100 were faster.)');
  if (run.dropped || run.mismatched || run.timedOut || code !== 0) {
    console.log(
      `  trouble: ${run.dropped} dropped (the host could not deliver the notice), ` +
        `${run.mismatched} wrong answers, ${run.timedOut} time-outs, peer exit code ${code}`,
    );
    process.exitCode = 1;
  }
}

module.exports = { hotBridgeDemo };
