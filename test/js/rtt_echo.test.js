'use strict';
// RttSession by ICMP echo: samples from the loopback, an endpoint that does
// not answer (in a private network namespace), stopping, collection, and
// construction when the system refuses an ICMP socket or a thread.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  addon,
  kit,
  isLinux,
  icmpSkip,
  emulation,
  handleSlack,
  threadCount,
  waitFor,
  collectUntil,
} = require('./support/helpers');
const { snapshot, makeNamespace, runInNamespace, childPrelude } = require('./support/rtt_helpers');

const { RttSession } = addon;
const loopback = '127.0.0.1';

test(
  'echo against 127.0.0.1 stores samples, counting one attempt per cycle',
  { timeout: 60000, skip: icmpSkip },
  async () => {
    const session = new RttSession({ remoteAddr: loopback, method: 'icmp', pollIntervalMs: 100, icmpTimeoutMs: 2000 });
    try {
      // A sample is published count first, source after: wait for both. (The
      // first echo may be stored before this line runs: no check of 'none'.)
      await waitFor(() => session.successes() >= 1 && session.sourceMode() === 'icmp', 'first echo reply');
      assert.equal(session.lastError(), 0);
      // The loopback answers every request, and a cycle counts its attempt
      // before it can store a sample.
      let sawZero = false;
      await waitFor(() => {
        const successes = session.successes();
        const attempts = session.attempts();
        assert.ok(successes <= attempts, `${successes} successes after ${attempts} attempts`);
        assert.ok(attempts - successes <= 1, `${successes} successes after ${attempts} attempts`);
        const rtt = session.read();
        assert.equal(typeof rtt, 'number');
        assert.ok(rtt >= 0 && rtt < 2000, `rtt ${rtt}`);
        sawZero ||= rtt === 0; // a reply within the millisecond is a sample of 0
        return sawZero && attempts >= 5;
      }, 'five cycles and a sample of 0 ms');
    } finally {
      session.stop();
    }
  },
);

test(
  'stop during the wait between cycles ends the session once; its values stay',
  { timeout: 30000, skip: icmpSkip },
  async () => {
    const session = new RttSession({ remoteAddr: loopback, method: 'icmp', pollIntervalMs: 3_600_000 });
    await waitFor(() => session.successes() === 1, 'first echo reply');
    // The first echo went out at once; the hour-long wait holds the count at one.
    assert.equal(session.attempts(), 1);
    assert.equal(session.stop(), undefined);
    const stopped = snapshot(session);
    assert.equal(stopped.attempts, 1);
    assert.equal(stopped.successes, 1);
    assert.equal(stopped.sourceMode, 'icmp');
    assert.equal(session.stop(), undefined);
    assert.deepEqual(snapshot(session), stopped);
  },
);

test('stop during the start-up phase runs no cycle', { timeout: 30000, skip: icmpSkip }, () => {
  for (const method of ['auto', 'estats']) {
    const session = new RttSession({ remoteAddr: loopback, method, remotePort: 9 });
    session.stop();
    const stopped = snapshot(session);
    assert.equal(stopped.attempts, 0, method);
    assert.equal(stopped.successes, 0, method);
    assert.equal(stopped.read, null, method);
    assert.equal(stopped.sourceMode, 'none', method);
    // A search for the own connection may have run before the stop: it finds
    // none (1168). A table that grows while it is read is read again, so
    // other tests' sockets cannot make it fail.
    assert.ok([0, 1168].includes(stopped.lastError), `${method}: ${stopped.lastError}`);
  }
});

// Starts a session and lets go of it; no frame of the caller keeps it.
async function startAndDrop() {
  const session = new RttSession({ remoteAddr: loopback, method: 'icmp', pollIntervalMs: 100 });
  await waitFor(() => session.successes() >= 1, 'first echo reply');
  return { collected: new WeakRef(session), handlesRunning: kit.openHandleCount(), threadsRunning: threadCount() };
}

// Under Windows the first echo of a process leaves handles its libraries keep
// for good: a first session, dropped and collected, is part of the baseline.
// Three more (and as many as Wine's slack of handles, there) then each have
// to give back their handle and thread.
test(
  'a running session dropped and collected ends its thread and closes its ICMP handle',
  { timeout: 120000, skip: icmpSkip },
  async () => {
    const warmUp = await startAndDrop();
    await collectUntil(() => warmUp.collected.deref() === undefined, 'collection of the first session');
    const baseline = kit.openHandleCount();
    for (let run = 1; run <= 3 + handleSlack; run++) {
      const { collected, handlesRunning, threadsRunning } = await startAndDrop();
      assert.ok(handlesRunning > baseline, `run ${run}: ${handlesRunning} handles while running, ${baseline} before`);
      await collectUntil(() => collected.deref() === undefined, `run ${run}: collection of the session`);
      await collectUntil(
        () => kit.openHandleCount() <= baseline + handleSlack,
        () => `run ${run}: open handles back at ${baseline} (+${handleSlack}); ${kit.openHandleCount()} open`,
      );
      if (isLinux) await waitFor(() => threadCount() < threadsRunning, `run ${run}: end of the sampling thread`);
    }
  },
);

test('echo without an answer stores no sample and reports IP_REQ_TIMED_OUT', { timeout: 60000 }, async (t) => {
  if (emulation.icmp) return t.skip(emulation.icmp);
  const namespace = makeNamespace(`qhb-rtt-quiet-${process.pid}`);
  if (!namespace.name) return t.skip(namespace.reason);
  try {
    const result = await runInNamespace(
      namespace,
      `${childPrelude}
      (async () => {
        const ignore = '/proc/sys/net/ipv4/icmp_echo_ignore_all';
        const s = new RttSession({ remoteAddr: '127.0.0.1', method: 'icmp', pollIntervalMs: 100, icmpTimeoutMs: 50 });
        await waitFor(() => s.successes() >= 1, 'an answered echo');
        fs.writeFileSync(ignore, '1');
        const answered = state(s);
        await waitFor(() => s.lastError() === 11010, 'a timed-out echo');
        const first = state(s);
        await waitFor(() => s.attempts() >= first.attempts + 3, 'three more cycles');
        const later = state(s);
        s.stop();
        const fresh = new RttSession({ remoteAddr: '127.0.0.1', method: 'icmp', pollIntervalMs: 100, icmpTimeoutMs: 50 });
        await waitFor(() => fresh.attempts() >= 2 && fresh.lastError() === 11010, 'two unanswered cycles');
        fresh.stop();
        console.log(JSON.stringify({ answered, first, later, fresh: state(fresh) }));
      })().catch((e) => { console.error(e); process.exit(1); });`,
    );
    // The earlier sample stays while every later cycle fails.
    assert.ok(result.first.successes >= result.answered.successes);
    assert.equal(result.later.successes, result.first.successes);
    assert.equal(result.later.lastError, 11010);
    assert.equal(result.later.sourceMode, 'icmp');
    assert.equal(typeof result.later.read, 'number');
    assert.deepEqual(
      { successes: result.fresh.successes, read: result.fresh.read, sourceMode: result.fresh.sourceMode },
      { successes: 0, read: null, sourceMode: 'none' },
    );
    assert.equal(result.fresh.lastError, 11010);
  } finally {
    namespace.remove();
  }
});

test('construction when the system refuses an ICMP socket or the sampling thread', { timeout: 60000 }, async (t) => {
  if (emulation.icmp) return t.skip(emulation.icmp);
  if (isLinux && process.getuid() !== 0) return t.skip('needs root to act as another user in a namespace');
  const namespace = makeNamespace(`qhb-rtt-refuse-${process.pid}`);
  if (!namespace.name) return t.skip(namespace.reason);
  try {
    // No group may have ICMP datagram sockets and the user may have no raw
    // one: method icmp fails, auto goes on without echo.
    namespace.sysctl('net.ipv4.ping_group_range', '1 0');
    const refused = await runInNamespace(
      namespace,
      `${childPrelude}
      let icmp = null;
      try { new RttSession({ remoteAddr: '127.0.0.1', method: 'icmp' }); } catch (e) { icmp = [e.constructor.name, e.message]; }
      // ICMP sockets only: the sampling thread may already hold a socket of
      // its own for the TCP table.
      const icmpInodes = () => new Set(['/proc/net/icmp', '/proc/net/raw'].flatMap((file) =>
        fs.readFileSync(file, 'utf8').split('\\n').slice(1).map((line) => line.trim().split(/\\s+/)[9]).filter(Boolean)));
      const icmpSockets = () => {
        const inodes = icmpInodes();
        return fs.readdirSync('/proc/self/fd').filter((fd) => {
          try { return inodes.has((/^socket:\\[(\\d+)\\]$/.exec(fs.readlinkSync('/proc/self/fd/' + fd)) || [])[1]); } catch { return false; }
        }).length;
      };
      const before = icmpSockets();
      const auto = new RttSession({ remoteAddr: '127.0.0.1', remotePort: 9 });
      const during = icmpSockets();
      auto.stop();
      console.log(JSON.stringify({ icmp, before, during }));`,
      { user: '65534' },
    );
    assert.deepEqual(refused.icmp, ['Error', 'RttSession: IcmpCreateFile failed (win32=5)']);
    assert.equal(refused.during, refused.before, 'auto opened no ICMP socket');

    // Now the socket is allowed, but no thread: the limit on the user's
    // tasks is what the process already has.
    namespace.sysctl('net.ipv4.ping_group_range', '0 2147483647');
    const noThread = await runInNamespace(
      namespace,
      `${childPrelude}
      const { execFileSync } = require('node:child_process');
      const { LD_PRELOAD, ...toolEnv } = process.env;
      const tasks = fs.readdirSync('/proc/self/task').length;
      execFileSync('prlimit', ['--pid', String(process.pid), '--nproc=' + tasks], { env: toolEnv });
      const before = kit.openHandleCount();
      let error = null;
      try { new RttSession({ remoteAddr: '127.0.0.1', method: 'icmp' }); } catch (e) { error = [e.constructor.name, e.message]; }
      console.log(JSON.stringify({ error, before, after: kit.openHandleCount() }));`,
      // A leak check at exit needs a thread of its own, which the limit refuses.
      { user: '65534', env: { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS || ''}:detect_leaks=0` } },
    );
    assert.equal(noThread.error[0], 'Error');
    assert.match(noThread.error[1], /^RttSession: the sampling thread could not be started \(.+\)$/);
    assert.equal(noThread.after, noThread.before, 'the ICMP handle it opened is closed');
  } finally {
    namespace.remove();
  }
});
