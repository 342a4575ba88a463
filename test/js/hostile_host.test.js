'use strict';
// A host that attacks its peer cannot block the peer's calls: O_NONBLOCK is a
// flag of the open file description the peer shares with the host, so on
// Linux the host can clear it under the peer. The hostile host
// (test/kit/hostile_host.c) clears it again and again, signals the
// result-ready events and takes the count back, and holds the packet-ready
// and async-inject counters at their ceiling, while a peer makes one kind of
// call; the host kills the peer if it has not ended after 30 s. Each peer
// call must return with its documented result (the peer checks that and
// exits 0). Windows' events keep no such flag: nothing of this applies there.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const { isLinux, releaseDir, extrasPath, spawnChild, childOutcome, fixture } = require('./support/helpers');

const host = path.join(releaseDir, 'qhb_hostile_host');
const jsPeer = fixture('hostile_host_peer.js');

// What each row does, in the C peer (the peer library in the host's child)
// and in HotBridgePeer.
const calls = [
  {
    what: 'waitResult with a 20 ms time-out, before and after the signals stop',
    c: 'wait-timeout',
    js: 'wait-timeout',
  },
  { what: 'a wait for the result, then close()', c: 'wait-then-close', js: 'result-then-close' },
  { what: 'publish() into both slots', c: 'publish', js: 'publish' },
  { what: 'announce() on both slots', c: 'announce', js: 'announce' },
  { what: 'async inject: set it, wait 20 ms on it', c: 'inject', js: 'inject' },
  { what: 'process exit with a wait for the result pending', c: 'exit', js: 'exit' },
  { what: 'result() with a 200 ms time-out (the promise)', js: 'async-result' },
];

const peers = [
  { name: 'C peer library', args: (call) => ['all', 'c', call.c], has: (call) => call.c },
  {
    name: 'HotBridgePeer',
    args: (call) => ['all', 'exec', process.execPath, jsPeer, call.js],
    has: (call) => call.js,
  },
];

const skip = !isLinux
  ? "only on Linux can a host change the peer's view of an event"
  : !fs.existsSync(host) && 'the hostile host is not built';

for (const peer of peers) {
  for (const call of calls.filter(peer.has)) {
    test(`hostile host × ${peer.name}: ${call.what} returns`, { skip }, async () => {
      const proc = spawnChild(host, peer.args(call), {
        stdio: ['ignore', 'pipe', 'pipe'],
        env: { ...process.env, QHB_TEST_EXTRAS: extrasPath },
      });
      const outcome = await childOutcome(proc, 120000, `${peer.name} ${call.what}`);
      assert.strictEqual(outcome.code, 0, outcome.stderr);
      const report = JSON.parse(outcome.stdout.trim().split('\n').pop());
      assert.deepStrictEqual(
        { killed: report.killed, code: report.code, signal: report.signal },
        { killed: false, code: 0, signal: 0 },
        outcome.stderr,
      );
      // The attacks ran: the flag the peer had set was found and cleared.
      assert.ok(report.cleared > 0, JSON.stringify(report));
      // Every counter the peer's side writes was full before the peer began, so
      // each write met a full counter (whether the flag or a rescue ended it is
      // the scheduling's); a write that waited for good is killed above.
      assert.strictEqual(report.held, 3, JSON.stringify(report));
    });
  }
}
