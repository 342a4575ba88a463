'use strict';
// What a round trip costs the peer in system calls: publish's signal (one
// eventfd write) and one wait that takes the answer's signal (poll, then a
// read that cannot wait), 3 in all, for the C peer library (the example
// peer) and for HotBridgePeer's synchronous wait. Counted by strace -c over
// two runs of different lengths: the difference leaves out what starting
// and ending cost, and leaves in the little that depends on time (the guard
// threads look at the calls in flight every 10 ms). A regression to a fourth
// call per round trip (an fcntl, a poll asking for room) shows.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { once } = require('node:events');
const { isLinux, spawnPeer, extrasPath, fixture, tempFolder, EXAMPLE_PEER_PATH } = require('./support/helpers');
const { answerEcho } = require('./support/peer');

const hasStrace = isLinux && spawnSync('strace', ['-V']).status === 0;
// .ci/run installs strace for the lanes on this machine; a system without
// it (the oldest systems' root) skips, saying so.
const skip = !isLinux ? 'strace counts Linux system calls' : !hasStrace && 'strace is not installed';

const SHORT = 2000;
const LONG = 12000;

const peers = [
  { name: 'C peer library (the example peer)', args: (rounds) => [EXAMPLE_PEER_PATH, String(rounds), '8'] },
  {
    name: 'HotBridgePeer, waitResult',
    args: (rounds) => [process.execPath, fixture('sync_peer_rounds.js'), String(rounds)],
  },
];

// Echoes every packet; after `rounds` answers it sets the async-inject event.
function serve(session, rounds) {
  const view = new Uint8Array(session.getMappingBuffer());
  let answered = 0;
  session.start(
    (slot) => {
      if (!session.claimSlot(slot)) return;
      answerEcho(view, slot);
      session.signalResult(slot);
      if (++answered === rounds) session.signalAsyncInject();
    },
    () => {},
  );
}

// All system calls of the peer's process (every thread) over `rounds`.
async function countCalls(folder, peer, rounds) {
  const out = path.join(folder, `strace-${rounds}.txt`);
  const { session, child } = await spawnPeer('strace', ['-f', '-c', '-o', out, '--', ...peer.args(rounds)], {
    stdio: ['ignore', 'pipe', 'inherit'],
    // LeakSanitizer (the sanitizer lane) cannot run under ptrace.
    env: {
      ...process.env,
      QHB_TEST_EXTRAS: extrasPath,
      ASAN_OPTIONS: `${process.env.ASAN_OPTIONS || ''}:detect_leaks=0`,
    },
  });
  let printed = '';
  child.stdout.on('data', (d) => (printed += d));
  try {
    serve(session, rounds);
    const [code] = await once(child, 'exit');
    assert.strictEqual(code, 0, printed);
  } finally {
    session.close();
  }
  const result = JSON.parse(printed.trim().split('\n').pop());
  assert.strictEqual(result.ok, rounds, printed);
  // "% time  seconds  usecs/call  calls  errors  syscall"; the last row is the total.
  const total = fs
    .readFileSync(out, 'utf8')
    .split('\n')
    .map((line) => line.trim().split(/\s+/))
    .find((fields) => fields.at(-1) === 'total');
  return Number(total[3]);
}

for (const peer of peers) {
  test(`a round trip costs the ${peer.name} 3 system calls`, { skip }, async (t) => {
    const folder = tempFolder(t, 'qhb-syscalls-');
    const short = await countCalls(folder, peer, SHORT);
    const long = await countCalls(folder, peer, LONG);
    const perRoundTrip = (long - short) / (LONG - SHORT);
    t.diagnostic(`${peer.name}: ${perRoundTrip.toFixed(3)} system calls per round trip (${short} and ${long})`);
    assert.ok(perRoundTrip >= 3 && perRoundTrip < 3.5, `${perRoundTrip} per round trip`);
  });
}
