'use strict';
// How RttSessions end while their echo waits for an answer that never comes
// (a private network namespace whose loopback ignores echo requests), on
// both kinds of ICMP socket: stop() ends the echo in flight at once and
// leaves the values of the last finished cycle; a process, or a worker, whose
// sessions nobody stopped ends within one echo wait of its last line; and a
// collection of dropped sessions holds the event loop up no longer.
//
// The sessions begin one after another, so that their echoes are in flight
// at different moments: waiting them out one by one costs about one echo
// wait per session, which is what the bounds below tell apart.
const test = require('node:test');
const assert = require('node:assert/strict');
const { makeNamespace, runInNamespace, childPrelude } = require('./support/rtt_helpers');
const { emulation } = require('./support/helpers');

const ECHO_WAIT_MS = 5000;
const SESSIONS = 10;
const STAGGER_MS = 450;
// Per socket kind: a datagram socket per session, or the process's raw sockets.
const kinds = {
  datagram: '0 2147483647',
  raw: '1 0',
};

// Runs `body` (a script after the prelude, with `sleep` and `makeSessions`)
// in a namespace whose loopback answers no echo, once per
// socket kind; answers what each printed, by kind, or {} with the test
// skipped where no namespace can be made.
async function inSilentNamespace(t, name, body) {
  if (emulation.icmp) {
    t.skip(emulation.icmp);
    return {};
  }
  const namespace = makeNamespace(`qhb-rtt-${name}-${process.pid}`);
  if (!namespace.name) {
    t.skip(namespace.reason);
    return {};
  }
  const results = {};
  try {
    namespace.sysctl('net.ipv4.icmp_echo_ignore_all', '1');
    for (const [kind, groups] of Object.entries(kinds)) {
      namespace.sysctl('net.ipv4.ping_group_range', groups);
      results[kind] = await runInNamespace(
        namespace,
        `${childPrelude}
        const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
        // Sessions begun staggerMs apart, each with an echo in flight.
        async function makeSessions(count, staggerMs = ${STAGGER_MS}) {
          const sessions = [];
          for (let i = 0; i < count; i++) {
            if (i > 0) await sleep(staggerMs);
            sessions.push(new RttSession({ remoteAddr: '127.0.0.1', method: 'icmp', pollIntervalMs: 100,
                                           icmpTimeoutMs: ${ECHO_WAIT_MS} }));
          }
          await waitFor(() => sessions.every((s) => s.attempts() >= 1), 'every first echo on its way');
          return sessions;
        }
        ${body}`,
        { timeout: 180000 },
      );
      // When it printed a last line: how long after it the process was gone.
      if (results[kind].lastLineAt !== undefined) results[kind].endedAfterMs = Date.now() - results[kind].lastLineAt;
    }
  } finally {
    namespace.remove();
  }
  return results;
}

test(
  'stop() during an echo in flight returns at once and leaves the last cycle values',
  { timeout: 240000 },
  async (t) => {
    const results = await inSilentNamespace(
      t,
      'stop',
      `(async () => {
      // One answered cycle first, then one that waits: the values to keep are the answered one's.
      const ignore = '/proc/sys/net/ipv4/icmp_echo_ignore_all';
      fs.writeFileSync(ignore, '0');
      const answered = new RttSession({ remoteAddr: '127.0.0.1', method: 'icmp', pollIntervalMs: 100,
                                        icmpTimeoutMs: ${ECHO_WAIT_MS} });
      await waitFor(() => answered.successes() === 1, 'an answered echo');
      fs.writeFileSync(ignore, '1');
      await waitFor(() => answered.attempts() === 2, 'the second echo in flight');
      const before = state(answered);
      let start = process.hrtime.bigint();
      answered.stop();
      const stopMs = Number(process.hrtime.bigint() - start) / 1e6;
      const after = state(answered);
      await sleep(200);
      const later = state(answered);
      // Twenty sessions stopped one after another.
      const sessions = await makeSessions(20, 250);
      start = process.hrtime.bigint();
      for (const s of sessions) s.stop();
      const stopAllMs = Number(process.hrtime.bigint() - start) / 1e6;
      const stopped = sessions.map(state);
      console.log(JSON.stringify({ before, after, later, stopMs, stopAllMs, stopped }));
    })().catch((e) => { console.error(e); process.exit(1); });`,
    );
    for (const [kind, result] of Object.entries(results)) {
      assert.ok(result.stopMs < ECHO_WAIT_MS / 2, `${kind}: stop took ${result.stopMs} ms`);
      assert.ok(result.stopAllMs < ECHO_WAIT_MS / 2, `${kind}: 20 stops took ${result.stopAllMs} ms`);
      assert.equal(result.before.successes, 1, kind);
      assert.equal(result.before.lastError, 0, kind);
      assert.equal(result.before.sourceMode, 'icmp', kind);
      assert.deepEqual(result.after, result.before, kind);
      assert.deepEqual(result.later, result.before, kind);
      // The echoes cut short stored nothing: a session whose first echo was cut short has nothing
      // to report, one whose first echo timed out before its second was cut short the time-out.
      for (const s of result.stopped) {
        assert.ok(s.attempts === 1 || s.attempts === 2, `${kind}: ${s.attempts} attempts`);
        const lastError = s.attempts === 1 ? 0 : 11010;
        assert.deepEqual(s, { attempts: s.attempts, successes: 0, read: null, lastError, sourceMode: 'none' }, kind);
      }
    }
  },
);

test('a process or worker whose sessions nobody stopped ends within one echo wait', { timeout: 240000 }, async (t) => {
  const results = await inSilentNamespace(
    t,
    'end',
    `const { Worker } = require('node:worker_threads');
    (async () => {
      // A worker with sessions of its own that returns: from its last message to its end.
      const worker = new Worker(
        'const { parentPort } = require("node:worker_threads");' +
          'const { RttSession } = require(process.env.QHB_ADDON);' +
          'const { waitFor } = require(${JSON.stringify(require.resolve('./support/helpers'))});' +
          'const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));' +
          makeSessions.toString() +
          'makeSessions(${SESSIONS}).then(() => parentPort.postMessage("last line"));',
        { eval: true },
      );
      let lastMessage = null;
      worker.on('message', () => { lastMessage = performance.now(); });
      const workerCode = await new Promise((resolve) => worker.on('exit', resolve));
      const workerEndMs = lastMessage === null ? null : performance.now() - lastMessage;
      // Then this process's own, left running as it ends.
      await makeSessions(${SESSIONS});
      console.log(JSON.stringify({ workerCode, workerEndMs, lastLineAt: Date.now() }));
    })().catch((e) => { console.error(e); process.exit(1); });`,
  );
  for (const [kind, result] of Object.entries(results)) {
    assert.equal(result.workerCode, 0, kind);
    assert.equal(typeof result.workerEndMs, 'number', kind);
    assert.ok(
      result.workerEndMs < ECHO_WAIT_MS,
      `${kind}: the worker ended ${result.workerEndMs} ms after its last line`,
    );
    assert.ok(
      result.endedAfterMs < ECHO_WAIT_MS,
      `${kind}: the process ended ${result.endedAfterMs} ms after its last line`,
    );
  }
});

test(
  'a collection of dropped sessions holds the event loop up less than one echo wait',
  { timeout: 240000 },
  async (t) => {
    const results = await inSilentNamespace(
      t,
      'collect',
      `(async () => {
      require('node:v8').setFlagsFromString('--expose-gc');
      const gc = require('node:vm').runInNewContext('gc');
      let sessions = await makeSessions(${SESSIONS});
      const threads = () => fs.readdirSync('/proc/self/task').length;
      const running = threads();
      const gone = sessions.map((s) => new WeakRef(s));
      sessions = null;
      const { collectWatchingTheLoop } = require(${JSON.stringify(require.resolve('./support/collect'))});
      const { collected, longestGapMs } = await collectWatchingTheLoop(gone, gc);
      // Their threads end with them.
      await waitFor(() => threads() <= running - ${SESSIONS}, 'the sampling threads to end');
      console.log(JSON.stringify({ collected, longestGapMs }));
    })().catch((e) => { console.error(e); process.exit(1); });`,
    );
    for (const [kind, result] of Object.entries(results)) {
      assert.ok(result.collected, kind);
      assert.ok(result.longestGapMs < ECHO_WAIT_MS, `${kind}: the loop was held up ${result.longestGapMs} ms`);
    }
  },
);
