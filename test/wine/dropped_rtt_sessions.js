'use strict';
// Run by the Windows lane under Wine, in a network namespace whose loopback
// ignores echo requests, where Windows' echo runs to its time-out whatever a
// stop asks: ten sessions with an echo in flight each, begun apart, are
// dropped and collected, and the event loop must not wait for their echoes;
// then ten more are left running as the process ends, which the lane times
// from the last line this prints.
//   node --expose-gc test/wine/dropped_rtt_sessions.js ADDON
const assert = require('node:assert/strict');

const path = require('node:path');
const { collectWatchingTheLoop } = require('../js/support/collect');

const { RttSession } = require(path.resolve(process.argv[2]));
const ECHO_WAIT_MS = 5000;
const SESSIONS = 10;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Begun 450 ms apart, so that their echoes would end 450 ms apart too:
// waiting them out one after another costs about one echo wait each.
async function makeSessions() {
  const sessions = [];
  for (let i = 0; i < SESSIONS; i++) {
    if (i > 0) await sleep(450);
    sessions.push(
      new RttSession({ remoteAddr: '127.0.0.1', method: 'icmp', pollIntervalMs: 100, icmpTimeoutMs: ECHO_WAIT_MS }),
    );
  }
  while (!sessions.every((s) => s.attempts() >= 1)) await sleep(10);
  return sessions;
}

(async () => {
  if (typeof global.gc !== 'function') throw new Error('run with --expose-gc');
  let sessions = await makeSessions();
  const gone = sessions.map((s) => new WeakRef(s));
  sessions = null;
  const { collected, longestGapMs } = await collectWatchingTheLoop(gone, global.gc, 400);
  assert.ok(collected, 'the dropped sessions were collected');
  assert.ok(longestGapMs < ECHO_WAIT_MS / 2, `the collection held the event loop up ${longestGapMs} ms`);
  await makeSessions();
  console.log(JSON.stringify({ longestGapMs, lastLineAt: Date.now() }));
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
