'use strict';
// spawnPeer: the peer gets its copies and their values, the host keeps none
// inheritable and none open after a failure, and a dying peer leaves the host
// standing. The C example peer and the reference peer both serve as peers.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { once } = require('node:events');
const { Worker } = require('node:worker_threads');
const {
  kit,
  extras,
  isLinux,
  isWindows,
  isWine,
  spawnPeer,
  PEER_HANDLE_FLAGS,
  EXAMPLE_PEER_PATH,
  extrasPath,
  spawnChild,
  childOutcome,
  waitFor,
  startWorker,
  fixture,
} = require('./support/helpers');
const { run } = require('./fixtures/spawn_peer_rounds');
const { PEER_PATH, JS_PEER_PATH, Peer, answerEcho, startWatching } = require('./support/peer');

const WATCHDOG_MS = 120000;

// What a child process prints, and how it ended.
function outcome(child) {
  return childOutcome(child, WATCHDOG_MS, child.spawnargs.join(' '));
}

// Echoes every packet in place, as the reference agreement has it; calls
// `afterEach` with the number answered so far.
function echoing(session, afterEach = () => {}) {
  const view = new Uint8Array(session.getMappingBuffer());
  let answered = 0;
  return startWatching(session, {
    onSlotReady: (slot) => {
      if (!session.claimSlot(slot)) return;
      answerEcho(view, slot);
      session.signalResult(slot);
      afterEach(++answered);
    },
  });
}

// Linux: a process's descriptors of memfds of the platform layer and of
// eventfds (the runtime's own eventfds among them), by number.
function bridgeDescriptors(pid = 'self') {
  const dir = `/proc/${pid}/fd`;
  return fs.readdirSync(dir).filter((fd) => {
    try {
      const link = fs.readlinkSync(`${dir}/${fd}`);
      return link.startsWith('/memfd:qhb-') || link === 'anon_inode:[eventfd]';
    } catch {
      return false; // the directory's own descriptor, closed by now
    }
  });
}

test('the C peer and the reference peer both serve the host through spawnPeer', async (t) => {
  const count = 300;
  await t.test('C peer, handle values from its environment', async () => {
    const { session, child } = await spawnPeer(EXAMPLE_PEER_PATH, [String(count), '64']);
    echoing(session, (answered) => answered === count && session.signalAsyncInject());
    const { code, stdout, stderr } = await outcome(child);
    session.close();
    assert.strictEqual(code, 0, stderr);
    const result = JSON.parse(stdout);
    assert.deepStrictEqual(
      { ok: result.ok, dropped: result.dropped, mismatched: result.mismatched, asyncInject: result.asyncInject },
      { ok: count, dropped: 0, mismatched: 0, asyncInject: true },
    );
  });

  await t.test('C peer, handle values on its command line', async () => {
    const { session, child } = await spawnPeer(EXAMPLE_PEER_PATH, [String(count), '16', ...PEER_HANDLE_FLAGS], {
      env: { ...process.env, QHB_MAPPING_HANDLE: 'not used' },
    });
    echoing(session, (answered) => answered === count && session.signalAsyncInject());
    const { code, stdout, stderr } = await outcome(child);
    session.close();
    assert.strictEqual(code, 0, stderr);
    assert.strictEqual(JSON.parse(stdout).ok, count);
  });

  const commandPeers = [
    {
      name: 'reference peer, handle values on its command line',
      command: PEER_PATH,
      args: PEER_HANDLE_FLAGS,
      bytes: 64,
    },
    {
      name: 'a Node.js peer (HotBridgePeer.fromEnvironment), handle values from its environment',
      command: process.execPath,
      args: [JS_PEER_PATH],
      env: { ...process.env, QHB_TEST_EXTRAS: extrasPath },
      bytes: 4096,
    },
  ];
  for (const c of commandPeers) {
    await t.test(c.name, async () => {
      const { session, child } = await spawnPeer(c.command, c.args, c.env ? { env: c.env } : {});
      const peer = new Peer(child);
      await peer.ready;
      echoing(session);
      const run = await peer.echo({ count, bytes: c.bytes });
      assert.deepStrictEqual(
        { ok: run.ok, drops: run.drops, mismatches: run.mismatches },
        { ok: count, drops: 0, mismatches: 0 },
      );
      const inject = peer.injectWait(10000);
      session.signalAsyncInject();
      assert.strictEqual((await inject).wait, 0);
      await peer.stop();
      session.close();
    });
  }
});

// Starts the reference peer in its probe mode, which counts the handles of
// bridge mappings it was born with.
async function countBridgeMappings() {
  const probe = spawnChild(PEER_PATH, ['--count-bridge-mappings'], { stdio: ['ignore', 'pipe', 'pipe'] });
  const { code, stdout, stderr } = await outcome(probe);
  assert.strictEqual(code, 0, stderr);
  return Number(stdout.trim());
}

test('after spawnPeer no handle is inheritable, and a later child inherits nothing', async () => {
  const { session, child } = await spawnPeer(PEER_PATH, PEER_HANDLE_FLAGS);
  const peer = new Peer(child);
  await peer.ready;
  try {
    if (isLinux) {
      const ours = bridgeDescriptors();
      assert.ok(ours.length >= 7, `the session's descriptors: ${ours}`);
      for (const fd of ours) assert.strictEqual(kit.isInheritable(BigInt(fd)), false, `descriptor ${fd}`);
      // The peer got its own six at 3 to 8.
      assert.deepStrictEqual(
        bridgeDescriptors(child.pid)
          .map(Number)
          .sort((a, b) => a - b),
        [3, 4, 5, 6, 7, 8],
      );
      // It lives until its stdin ends: an exited child's descriptor list
      // would read empty whatever it had inherited.
      const later = spawnChild('/bin/sh', ['-c', 'read _'], { stdio: ['pipe', 'ignore', 'ignore'] });
      await once(later, 'spawn');
      assert.deepStrictEqual(bridgeDescriptors(later.pid), []);
      later.stdin.end();
      await outcome(later);
    } else {
      // On Windows the handles were put into the peer once it ran: its
      // command line names the channel they came through, not values.
      const values = child.spawnargs.slice(1);
      assert.deepStrictEqual(
        [1, 5, 7, 9].map((i) => values[i]),
        ['channel', 'channel', 'channel,channel', 'channel,channel'],
      );
    }
    // A child started later has no handle of any bridge mapping.
    assert.strictEqual(await countBridgeMappings(), 0);
  } finally {
    await peer.stop();
    session.close();
  }
});

test("returnObjects gives the host its objects; toOptions moves them to a worker's waiter, their one owner", async () => {
  const count = 200;
  const { objects, child, session } = await spawnPeer(PEER_PATH, PEER_HANDLE_FLAGS, { returnObjects: true });
  assert.strictEqual(session, undefined);
  const peer = new Peer(child);
  await peer.ready;
  try {
    const options = objects.toOptions();
    const handles = [
      options.mappingHandle,
      options.asyncInjectReadyEventHandle,
      ...options.slotHandles.flatMap((s) => [s.packetReadyEventHandle, s.resultReadyEventHandle]),
    ];
    objects.close();
    for (const handle of handles) assert.ok(kit.isHandleOpen(handle), 'given up, so not closed by the set');
    const w = startWorker(fixture('waiter_worker.js'), { mode: 'echo', count, options });
    // One answer shows the worker's waiter built: it owns them now, and a
    // second owner is refused.
    assert.strictEqual((await peer.echo({ count: 1, bytes: 64 })).ok, 1);
    assert.throws(() => new extras.HotBridgeWaiter(options), {
      name: 'Error',
      message: 'mappingHandle belongs to another session or waiter',
    });
    assert.throws(() => objects.toOptions(), {
      name: 'Error',
      message: 'mappingHandle no longer belongs to these objects',
    });
    const echoed = await peer.echo({ count: count - 1, bytes: 64 });
    assert.deepStrictEqual(
      { ok: echoed.ok, drops: echoed.drops, mismatches: echoed.mismatches },
      { ok: count - 1, drops: 0, mismatches: 0 },
    );
    assert.strictEqual(await w.exited, 0);
    assert.deepStrictEqual(w.errors, []);
    for (const handle of handles) assert.strictEqual(kit.isHandleOpen(handle), false, "the worker's waiter closed it");
  } finally {
    await peer.stop();
  }
});

test('a failed spawn leaves no handle open and rejects with the spawn error', async (t) => {
  const missing = isWindows ? 'C:\\no\\such\\peer.exe' : '/no/such/peer';
  // Earlier tests have spawned already, so the runtime holds what it keeps
  // for spawning; everything else is back to this after each case.
  const baseline = kit.openHandleCount();
  const cases = [
    { name: 'missing program', run: () => spawnPeer(missing, PEER_HANDLE_FLAGS), error: { code: 'ENOENT' } },
    {
      name: "missing program, the host's objects asked for",
      run: () => spawnPeer(missing, PEER_HANDLE_FLAGS, { returnObjects: true }),
      error: { code: 'ENOENT' },
    },
    {
      name: 'bad argument',
      run: () => spawnPeer(PEER_PATH, [1]),
      error: { name: 'TypeError', code: 'ERR_QHB_INVALID_ARG', message: 'spawnPeer: every argument must be a string' },
    },
    {
      name: 'a signal that is no AbortSignal',
      run: () => spawnPeer(PEER_PATH, [], { signal: {} }),
      error: { name: 'TypeError', code: 'ERR_QHB_INVALID_ARG', message: 'spawnPeer: signal must be an AbortSignal' },
    },
    {
      name: 'a signal aborted before the call',
      run: () => spawnPeer(PEER_PATH, PEER_HANDLE_FLAGS, { signal: AbortSignal.abort('before') }),
      error: { name: 'AbortError', code: 'ABORT_ERR', cause: 'before' },
    },
    {
      // spawn has been called when spawnPeer returns its promise; the child
      // it started is ended and nobody is left with its 'error'.
      name: 'a signal aborted while the peer starts',
      run: () => {
        const controller = new AbortController();
        const started = spawnPeer(PEER_PATH, PEER_HANDLE_FLAGS, { signal: controller.signal });
        controller.abort('during');
        return started;
      },
      error: { name: 'AbortError', code: 'ABORT_ERR', cause: 'during' },
    },
    {
      name: 'stdio beyond the standard streams',
      run: () => spawnPeer(PEER_PATH, [], { stdio: ['pipe', 'pipe', 'pipe', 'pipe'] }),
      error: { name: 'TypeError', code: 'ERR_QHB_INVALID_ARG' },
    },
    { name: 'bad mappingSize', run: () => spawnPeer(PEER_PATH, [], { mappingSize: 0 }), error: { name: 'RangeError' } },
    {
      name: 'a bad spawn option',
      run: () => spawnPeer(PEER_PATH, [], { cwd: 5 }),
      error: { code: 'ERR_INVALID_ARG_TYPE' },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const before = kit.openHandleCount();
      const descriptorsBefore = isLinux ? bridgeDescriptors() : [];
      await assert.rejects(c.run(), c.error);
      // Closed before the rejection, not later by a collection.
      if (isLinux) {
        assert.deepStrictEqual(bridgeDescriptors(), descriptorsBefore);
        // The failed child's pipes close a moment after the error.
        await waitFor(
          () => kit.openHandleCount() === baseline,
          `the descriptor count back at ${baseline}`,
          10000,
        ).catch(() => assert.strictEqual(kit.openHandleCount(), baseline));
      } else {
        // The count is all there is, and the runtime's own handles (the
        // failed child's pipes among them) come and go meanwhile; a set
        // left open would hold seven: six and the session's stop event.
        assert.ok(kit.openHandleCount() < before + 7, `${kit.openHandleCount()} handles, ${before} before`);
      }
    });
  }
});

test('a peer that dies leaves the host standing and, kept open, its session usable', async () => {
  const { session, child } = await spawnPeer(PEER_PATH, PEER_HANDLE_FLAGS, { keepOpen: true });
  const peer = new Peer(child);
  await peer.ready;
  const log = startWatching(session);
  await peer.exitMidPacket(0, Buffer.alloc(64, 1)).catch(() => {});
  const { code } = await peer.exited;
  assert.strictEqual(code, 3);
  // The half-written packet it left ready still reaches the host.
  await log.until((l) => l.notices.some((n) => n.slot === 0));
  assert.ok(session.claimSlot(0));
  session.signalResult(0);
  session.signalAsyncInject();
  session.close();
});

// Whether the host's side is open: a closed session's mapping, a closed
// set's values, throw.
function isOpen(result) {
  try {
    if (result.session) result.session.getMappingBuffer();
    else void result.objects.mappingHandle;
    return true;
  } catch {
    return false;
  }
}

test("the host's side closes when the peer exits unless kept open, on an abort after start, and on disposal", async (t) => {
  const cases = [
    { name: 'peer exits', end: (r) => new Peer(r.child).stop(), open: false },
    {
      name: 'peer exits, the objects asked for',
      options: { returnObjects: true },
      end: (r) => new Peer(r.child).stop(),
      open: false,
    },
    { name: 'peer exits, kept open', options: { keepOpen: true }, end: (r) => new Peer(r.child).stop(), open: true },
    {
      // As spawn does: the child is ended and reports the abort as its
      // 'error'; the session closes at once, kept open or not.
      name: 'aborted after start',
      options: { keepOpen: true },
      end: async (r, controller) => {
        const error = once(r.child, 'error');
        controller.abort('later');
        assert.strictEqual(isOpen(r), false, 'closed by the abort itself');
        const [reason] = await error;
        assert.strictEqual(reason.name, 'AbortError');
        await once(r.child, 'exit');
      },
      open: false,
    },
    {
      name: 'disposed, waiting for the exit',
      options: { keepOpen: true },
      end: async (r) => {
        await r[Symbol.asyncDispose]();
        assert.notStrictEqual(r.child.exitCode ?? r.child.signalCode, null, 'the child has exited');
      },
      open: false,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const controller = new AbortController();
      const result = await spawnPeer(PEER_PATH, PEER_HANDLE_FLAGS, { signal: controller.signal, ...c.options });
      assert.strictEqual(isOpen(result), true);
      await c.end(result, controller);
      assert.strictEqual(isOpen(result), c.open);
      if (result.session) result.session.close();
      else result.objects.close();
    });
  }
});

// Node starts every child with inheritance on, from whichever thread: a
// handle of the bridge inheritable even for an instant would reach the
// children that workers start in that instant. The host spawns peers back
// to back (the probe, which exits at once) so that its spawns and the
// workers' overlap as much as they can.
test('children that workers start during many spawnPeer calls get no handle of a bridge', async () => {
  const rounds = isWine ? 40 : 60;
  // The probes start through spawnChild, which tries a start again that
  // Wine now and then fails; every other failure is reported.
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { spawnChild } = require(workerData.helpers);
    let stop = false, runs = 0, found = 0, failures = [];
    parentPort.on('message', () => { stop = true; });
    const probe = () => new Promise((resolve) => {
      let child, stdout = '';
      try {
        child = spawnChild(workerData.peer, ['--count-bridge-mappings'], { stdio: ['ignore', 'pipe', 'ignore'] });
      } catch (error) {
        resolve('error: ' + error.message);
        return;
      }
      child.stdout.on('data', (d) => (stdout += d));
      child.on('error', (error) => resolve('error: ' + error.message));
      child.on('close', () => resolve(stdout));
    });
    (async () => {
      while (!stop) {
        const out = await probe();
        runs += 1;
        const n = Number(out.trim());
        if (Number.isNaN(n)) failures.push(out); else found += n;
      }
      parentPort.postMessage({ runs, found, failures });
    })();
  `;
  const workerData = { peer: PEER_PATH, helpers: require.resolve('./support/helpers') };
  const workers = [0, 1].map(() => new Worker(source, { eval: true, workerData }));
  const reports = workers.map(
    (worker) =>
      new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
      }),
  );
  const peers = [];
  try {
    for (let round = 0; round < rounds; ++round) {
      const { session, child } = await spawnPeer(PEER_PATH, ['--count-bridge-mappings'], {
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      peers.push(outcome(child));
      session.close();
    }
  } finally {
    workers.forEach((worker) => worker.postMessage('stop'));
  }
  // Ended whatever they report: a worker left running keeps the file's
  // process alive.
  const seen = await Promise.all(reports).finally(() => Promise.all(workers.map((worker) => worker.terminate())));
  // A peer of its own sees its mapping only on Linux, where it inherits it;
  // on Windows its handles would come through the channel it never reads.
  for (const { code, stdout, stderr } of await Promise.all(peers)) {
    assert.strictEqual(code, 0, stderr);
    assert.strictEqual(stdout.trim(), isWindows ? '0' : '1');
  }
  for (const { runs, found, failures } of seen) {
    assert.deepStrictEqual(failures, []);
    assert.ok(runs > 0);
    assert.strictEqual(found, 0, `${found} bridge mappings in ${runs} children started from a worker`);
  }
});

test('two threads calling spawnPeer at once: each peer serves its own session', async () => {
  const rounds = isWine ? 5 : 15;
  const worker = new Worker(require.resolve('./fixtures/spawn_peer_rounds'), { workerData: { rounds, count: 30 } });
  const fromWorker = new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  const here = await run(rounds, 30);
  const there = await fromWorker;
  await worker.terminate();
  assert.strictEqual(there.error, undefined, there.error);
  for (const result of [...here, ...there.results]) assert.deepStrictEqual(result, { ok: 30, answered: 30 });
});
