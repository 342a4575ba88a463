'use strict';
// The Node.js peer of host.js, started by spawnPeer: it finds the bridge's
// handles in its environment, publishes FRAMES frames through both slots
// at once, two by two, checks every answer and prints one line of JSON:
//   {"frames":N,"ok":N,"mismatched":N,"dropped":N,"medianUs":X}
// medianUs: from publishing a pair of frames to having both answers.
const { HotBridgePeer, layout } = require('../..'); // in your project: require('quorvelle-hot-bridge')
const { fillFrame, answerMatches } = require('./frames');

async function main() {
  const frames = Number(process.argv[2] || 200);
  const peer = HotBridgePeer.fromEnvironment();
  const view = new Uint8Array(peer.getMappingBuffer());
  const tally = { frames, ok: 0, mismatched: 0, dropped: 0 };
  const times = [];
  try {
    for (let sent = 0; sent < frames; sent += 2) {
      const slots = frames - sent >= 2 ? [0, 1] : [0];
      for (const slot of slots) fillFrame(view, peer.packetOffset(slot), sent + slot, layout.maxPacketBytes);
      // From the publish to both answers, the frames written in place already.
      const started = process.hrtime.bigint();
      const answers = slots.map((slot) => {
        peer.publish(slot, layout.maxPacketBytes);
        return peer.result(slot, 10_000);
      });
      const states = await Promise.all(answers);
      times.push(Number(process.hrtime.bigint() - started) / 1e3);
      slots.forEach((slot, i) => {
        if (states[i] === layout.stateDropped) tally.dropped++;
        else if (states[i] === layout.stateAnswered && answerMatches(view, peer, slot, sent + slot)) tally.ok++;
        else tally.mismatched++;
      });
    }
  } finally {
    peer.close();
  }
  times.sort((a, b) => a - b);
  console.log(JSON.stringify({ ...tally, medianUs: Math.round(times[times.length >> 1] ?? 0) }));
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
