'use strict';
// The examples' peer in JavaScript, on HotBridgePeer: what peer.c does when
// spawnPeer starts it, with nothing to compile. It publishes COUNT packets of
// BYTES bytes through both slots, checks that each comes back echoed, waits
// up to 10 s for the host's signalAsyncInject(), and prints the same line of
// JSON:
//   {"ok":N,"dropped":N,"mismatched":N,"timedOut":N,"medianUs":X,"p99Us":X,"maxUs":X,"asyncInject":B}
//   node examples/peer/peer.js [COUNT [BYTES 8..4096]]     (started by spawnPeer)
const { HotBridgePeer, layout } = require('../..'); // in your project: require('quorvelle-hot-bridge')

function main() {
  const count = Number(process.argv[2] || 1000);
  const bytes = Number(process.argv[3] || 64);
  if (!Number.isInteger(count) || count < 1 || !Number.isInteger(bytes) || bytes < 8 || bytes > 4096) {
    console.error('usage: peer.js [COUNT [BYTES 8..4096]]');
    return 2;
  }
  const peer = HotBridgePeer.fromEnvironment();
  const view = new Uint8Array(peer.getMappingBuffer());
  const tally = { ok: 0, dropped: 0, mismatched: 0, timedOut: 0 };
  const samples = [];
  const packet = new Uint8Array(bytes);
  try {
    for (let i = 0; i < count; i++) {
      const slot = i % layout.slotCount;
      for (let b = 0; b < bytes; b++) packet[b] = (Math.floor(i / 2 ** (8 * (b % 8))) + Math.floor(b / 8)) & 0xff;
      const started = process.hrtime.bigint();
      view.set(packet, peer.packetOffset(slot));
      peer.publish(slot, bytes);
      // This process does nothing else: it may block on the answer.
      const state = peer.waitResult(slot, 10_000);
      if (state === -1) {
        // The slot may still be in the host's hands: stop here.
        tally.timedOut++;
        break;
      }
      if (state === layout.stateDropped) {
        tally.dropped++;
        continue;
      }
      const at = peer.resultOffset(slot);
      const result = view.subarray(at, at + peer.resultLength(slot));
      if (state !== layout.stateAnswered || !Buffer.from(result).equals(packet)) {
        tally.mismatched++;
        continue;
      }
      samples.push(Number(process.hrtime.bigint() - started) / 1e3);
      tally.ok++;
    }
    samples.sort((a, b) => a - b);
    const at = (q) =>
      Math.round((samples[Math.min(samples.length - 1, Math.floor(samples.length * q))] ?? 0) * 10) / 10;
    const asyncInject = tally.timedOut === 0 && peer.waitAsyncInject(10_000);
    console.log(JSON.stringify({ ...tally, medianUs: at(0.5), p99Us: at(0.99), maxUs: at(1), asyncInject }));
    return tally.ok === count && asyncInject ? 0 : 1;
  } finally {
    peer.close();
  }
}

process.exitCode = main();
