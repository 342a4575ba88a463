'use strict';
// RttSession at scale, in private network namespaces: a thousand echo
// sessions on raw sockets, one session beside another process's flood of
// echoes, and hundreds of statistics sessions that search for a connection
// the host does not hold, stopped together.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const { addon, addonPath, releaseDir, isLinux, waitFor, emulation } = require('./support/helpers');
const { makeNamespace, runInNamespace, childPrelude, localServer } = require('./support/rtt_helpers');

const { RttSession } = addon;
// Far above a stop that ends each search between its steps, far below one
// that waits for the searches to finish.
const STOP_ALL_BOUND_MS = 20_000;

// A namespace where ICMP datagram sockets are refused to everyone, so that
// the sessions of a root process take raw ones.
function rawSocketNamespace(label) {
  if (emulation.icmp) return { reason: emulation.icmp };
  const namespace = makeNamespace(`qhb-rtt-${label}-${process.pid}`);
  if (namespace.name) namespace.sysctl('net.ipv4.ping_group_range', '1 0');
  return namespace;
}

test('1,000 echo sessions on raw sockets each read their own replies', { timeout: 180000 }, async (t) => {
  const namespace = rawSocketNamespace('thousand');
  if (!namespace.name) return t.skip(namespace.reason);
  try {
    const result = await runInNamespace(
      namespace,
      `${childPrelude}
      (async () => {
        // Targets across 127/8, all answered by the namespace's loopback.
        const sessions = [];
        for (let i = 0; i < 1000; i++) {
          sessions.push(new RttSession({ remoteAddr: '127.0.' + (i >> 8) + '.' + ((i & 255) || 1),
                                         method: 'icmp', pollIntervalMs: 500, icmpTimeoutMs: 2000 }));
        }
        await waitFor(() => sessions.every((s) => s.successes() >= 3), 'three samples in every session', 150000);
        const states = sessions.map(state);
        sessions.forEach((s) => s.stop());
        console.log(JSON.stringify(states));
      })().catch((e) => { console.error(e); process.exit(1); });`,
      { timeout: 170000 },
    );
    assert.equal(result.length, 1000);
    // Raw sockets of one host see each other's replies unless the kernel
    // filters them: without that they time out (11010) and read high.
    const failing = result.filter((s) => s.lastError !== 0);
    assert.deepEqual(failing.slice(0, 3), [], `${failing.length} sessions with an error`);
    const high = result.filter((s) => s.read === null || s.read > 500);
    assert.deepEqual(high.slice(0, 3), [], `${high.length} readings above 500 ms from the loopback`);
    for (const s of result) assert.equal(s.sourceMode, 'icmp');
  } finally {
    namespace.remove();
  }
});

test(
  'raw echo sessions add no thread but their own, and one goes on alone after the others stopped',
  { timeout: 60000 },
  async (t) => {
    const namespace = rawSocketNamespace('threads');
    if (!namespace.name) return t.skip(namespace.reason);
    try {
      const result = await runInNamespace(
        namespace,
        `${childPrelude}
      (async () => {
        const threads = () => fs.readdirSync('/proc/self/task').length;
        const rounds = [];
        for (let round = 0; round < 2; round++) {
          const before = threads();
          const sessions = [];
          for (let i = 0; i < 50; i++) {
            sessions.push(new RttSession({ remoteAddr: '127.0.1.' + (i + 1), method: 'icmp', pollIntervalMs: 100, icmpTimeoutMs: 2000 }));
          }
          await waitFor(() => sessions.every((s) => s.successes() >= 2), 'two samples in every session', 30000);
          const running = threads();
          sessions.slice(1).forEach((s) => s.stop());
          const successes = sessions[0].successes();
          await waitFor(() => sessions[0].successes() >= successes + 2, 'the last session to go on', 30000);
          sessions[0].stop();
          // The system lists an ended thread until it is reaped.
          await waitFor(() => threads() === before, 'the threads to go', 10000);
          rounds.push({ before, running, states: sessions.map(state) });
        }
        console.log(JSON.stringify(rounds));
      })().catch((e) => { console.error(e); process.exit(1); });`,
        { timeout: 55000 },
      );
      for (const round of result) {
        // One sampling thread per session, and nothing else.
        assert.equal(round.running, round.before + 50);
        for (const s of round.states) assert.equal(s.lastError, 0, JSON.stringify(s));
      }
    } finally {
      namespace.remove();
    }
  },
);

test(
  'one echo session beside another process flooding echoes succeeds in every cycle',
  { timeout: 120000 },
  async (t) => {
    const namespace = rawSocketNamespace('flood');
    if (!namespace.name) return t.skip(namespace.reason);
    // The flood: a hundred sessions echoing every 100 ms, about 1,000 echoes
    // a second, each answered and seen by every raw socket the kernel lets.
    const flooder = spawn(
      'ip',
      [
        'netns',
        'exec',
        namespace.name,
        process.execPath,
        '-e',
        `${childPrelude}
      const sessions = [];
      for (let i = 0; i < 100; i++) sessions.push(new RttSession({ remoteAddr: '127.0.0.1', method: 'icmp', pollIntervalMs: 100 }));
      setInterval(() => {
        console.log(sessions.reduce((sum, s) => sum + s.successes(), 0));
      }, 200);
      process.stdin.on('end', () => { sessions.forEach((s) => s.stop()); process.exit(0); });
      process.stdin.resume();`,
      ],
      { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, QHB_ADDON: addonPath, QHB_RELEASE: releaseDir } },
    );
    let flooded = 0;
    flooder.stdout.on('data', (chunk) => {
      const lines = String(chunk).trim().split('\n');
      flooded = Number(lines[lines.length - 1]) || flooded;
    });
    try {
      await waitFor(() => flooded >= 1000, 'the flood to run', 60000);
      const result = await runInNamespace(
        namespace,
        `${childPrelude}
      (async () => {
        const s = new RttSession({ remoteAddr: '127.0.0.1', method: 'icmp', pollIntervalMs: 250, icmpTimeoutMs: 2000 });
        const seen = [];
        await waitFor(() => {
          seen.push(state(s));
          return s.attempts() >= 12;
        }, 'twelve cycles', 60000);
        s.stop();
        console.log(JSON.stringify({ seen, last: state(s) }));
      })().catch((e) => { console.error(e); process.exit(1); });`,
        { timeout: 90000 },
      );
      const floodedDuring = flooded;
      assert.ok(floodedDuring >= 2000, `the flood answered ${floodedDuring} echoes`);
      // Every cycle stored a sample: a reading of successes is never behind the
      // attempts read right after it by more than the cycle in flight.
      for (const seen of result.seen) {
        assert.equal(seen.lastError, 0, JSON.stringify(seen));
        assert.ok(seen.attempts - seen.successes <= 1, JSON.stringify(seen));
      }
      assert.equal(result.last.successes, result.last.attempts, JSON.stringify(result.last));
    } finally {
      flooder.stdin.end();
      await once(flooder, 'exit');
      namespace.remove();
    }
  },
);

test(
  '500 statistics sessions searching for a connection nobody holds stop without waiting for their searches',
  { timeout: 60000, skip: (!isLinux && 'the searches are measured on Linux') || emulation.sockDiag },
  async () => {
    const server = await localServer();
    const sessions = [];
    try {
      for (let i = 0; i < 500; i++) {
        sessions.push(
          new RttSession({ remoteAddr: '127.0.0.1', remotePort: server.port, method: 'estats', pollIntervalMs: 100 }),
        );
      }
      await waitFor(() => sessions.every((s) => s.lastError() === 1168), 'every session to have searched', 30000);
      const started = performance.now();
      for (const s of sessions) s.stop();
      const stopMs = performance.now() - started;
      // A stop that waited for the searches took most of a minute here. What a
      // stop costs is the bench's (rtt_scale.js); this bound only tells a wait
      // for the searches from a loaded machine's scheduling of 500 threads.
      assert.ok(stopMs < STOP_ALL_BOUND_MS, `stopping 500 searching sessions took ${stopMs} ms`);
      for (const s of sessions) {
        assert.deepEqual([s.successes(), s.read(), s.sourceMode()], [0, null, 'none']);
      }
    } finally {
      for (const s of sessions) s.stop();
      await server.close();
    }
  },
);

test(
  'stop() during the start-up searches of sessions whose connection exists ends them at once',
  { timeout: 60000, skip: (!isLinux && 'the searches are measured on Linux') || emulation.sockDiag },
  async () => {
    const server = await localServer();
    const client = await server.connect();
    try {
      for (let round = 0; round < 5; round++) {
        const sessions = [];
        for (let i = 0; i < 200; i++) {
          sessions.push(
            new RttSession({
              remoteAddr: '127.0.0.1',
              remotePort: server.port,
              method: 'estats',
              pollIntervalMs: 60000,
            }),
          );
        }
        // Some are searching, some have found the connection (and may have
        // run their first cycle, then wait a minute), some have not begun.
        const started = performance.now();
        for (const s of sessions) s.stop();
        const stopMs = performance.now() - started;
        assert.ok(stopMs < STOP_ALL_BOUND_MS, `round ${round}: stopping 200 sessions took ${stopMs} ms`);
        const stopped = sessions.map((s) => [s.attempts(), s.successes(), s.lastError()]);
        for (const [attempts, successes, lastError] of stopped) {
          assert.ok(
            attempts <= 1 && successes <= attempts,
            `round ${round}: ${attempts} attempts, ${successes} successes`,
          );
          assert.ok([0, 1168].includes(lastError), `round ${round}: ${lastError}`);
        }
        await new Promise((resolve) => setTimeout(resolve, 150));
        assert.deepEqual(
          sessions.map((s) => [s.attempts(), s.successes(), s.lastError()]),
          stopped,
          `round ${round}`,
        );
      }
      // The connection is still found by a session left to run.
      const session = new RttSession({
        remoteAddr: '127.0.0.1',
        remotePort: server.port,
        method: 'estats',
        pollIntervalMs: 100,
      });
      await waitFor(() => session.successes() >= 1, 'a sample from the statistics');
      session.stop();
    } finally {
      client.destroy();
      await server.close();
    }
  },
);
