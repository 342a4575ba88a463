'use strict';
// A short run of the hot bridge, part of `npm start`: the reference peer
// process publishes sequence numbers through both slots, this process echoes
// each one back in place, and the peer times every round trip from its
// publish to the checked result. It needs a checkout (the test kit makes the
// peer's resources).
const { makeBridgeResources } = require('../test/js/helpers');
const { answerEcho, startPeer } = require('../test/js/peer');
const { HotBridgeSession } = require('..');

const COUNT = Number(process.env.QHB_DEMO_COUNT || 20000);
const PACKET_BYTES = 64;

async function hotBridgeDemo() {
  // In a real deployment the peer owns these and hands their values to the
  // host; here the host makes them and the peer inherits them.
  const resources = makeBridgeResources();
  const peer = await startPeer(resources);
  const session = new HotBridgeSession(resources.options());
  const view = new Uint8Array(session.getMappingBuffer());
  const statuses = [];
  session.start(
    (slot) => {
      if (!session.claimSlot(slot)) return; // an earlier notice took it
      answerEcho(view, slot);
      session.signalResult(slot);
    },
    (code) => statuses.push(code),
  );
  try {
    // A warm-up, so that the numbers are the steady state's.
    await peer.echo({ count: 500, bytes: PACKET_BYTES });
    const run = await peer.echo({ count: COUNT, bytes: PACKET_BYTES });
    console.log(`hot bridge demo: ${run.ok} of ${run.count} round trips through both slots ` +
      `(${PACKET_BYTES}-byte packets echoed in place)`);
    console.log(`  latency, publish to checked result: median ${run.medianUs.toFixed(1)} µs, ` +
      `p99 ${run.p99Us.toFixed(1)} µs (min ${run.minUs.toFixed(1)} µs, max ${run.maxUs.toFixed(1)} µs)`);
    if (run.mismatches || run.drops || run.timeouts || statuses.length) {
      console.log(`  trouble: ${run.mismatches} mismatches, ${run.drops} drops, ${run.timeouts} time-outs, ` +
        `statuses [${statuses}]`);
      process.exitCode = 1;
    }
  } finally {
    session.close();
    await peer.stop();
  }
}

module.exports = { hotBridgeDemo };
