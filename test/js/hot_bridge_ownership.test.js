'use strict';
// Which handles a session owns: one value given for several options is one
// handle, closed once; a value has one owner, and a second is refused; and
// what each constructor failure leaves to the caller.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const {
  addon,
  extras,
  kit,
  isLinux,
  handleSlack,
  makeBridgeResources,
  waitFor,
  FULL_MAPPING_SIZE,
} = require('./support/helpers');
const { startWatching, slotOffset, WAIT_TIMEOUT } = require('./support/peer');
const { layout } = require('../../lib/layout');

const { HotBridgeSession } = addon;
const gcSkip = typeof global.gc !== 'function' ? 'needs --expose-gc' : false;

// Each case gives one value for several options; `distinct` names the
// handles that really exist. `check` uses the session before it is closed.
const duplicateCases = [
  {
    name: 'one event for all five',
    make: () => {
      const mapping = kit.createMapping(FULL_MAPPING_SIZE);
      const event = kit.createEvent(false);
      return {
        distinct: [mapping, event],
        packetReady: event,
        options: optionsOf(mapping, event, [event, event], [event, event]),
      };
    },
    check: servesBothSlots,
  },
  {
    name: 'one event for both packet-ready events',
    make: () => {
      const mapping = kit.createMapping(FULL_MAPPING_SIZE);
      const [inject, packet, r0, r1] = [0, 1, 2, 3].map(() => kit.createEvent(false));
      return {
        distinct: [mapping, inject, packet, r0, r1],
        packetReady: packet,
        options: optionsOf(mapping, inject, [packet, packet], [r0, r1]),
      };
    },
    check: servesBothSlots,
  },
  {
    name: 'one event for both result-ready events',
    make: () => {
      const mapping = kit.createMapping(FULL_MAPPING_SIZE);
      const [inject, p0, p1, result] = [0, 1, 2, 3].map(() => kit.createEvent(false));
      return {
        distinct: [mapping, inject, p0, p1, result],
        result,
        options: optionsOf(mapping, inject, [p0, p1], [result, result]),
      };
    },
    check(session, made) {
      for (const slot of [0, 1]) {
        session.signalResult(slot);
        assert.strictEqual(kit.waitEvent(made.result, 0), 0, `slot ${slot}`);
        assert.strictEqual(kit.waitEvent(made.result, 0), WAIT_TIMEOUT);
      }
    },
  },
  {
    name: 'the mapping handle also given as the async-inject event',
    make: () => {
      const mapping = kit.createMapping(FULL_MAPPING_SIZE);
      const [p0, r0, p1, r1] = [0, 1, 2, 3].map(() => kit.createEvent(false));
      return { distinct: [mapping, p0, r0, p1, r1], options: optionsOf(mapping, mapping, [p0, p1], [r0, r1]) };
    },
    check(session) {
      assert.throws(() => session.signalAsyncInject(), { name: 'Error', message: /^SetEvent failed \(win32=6\)$/ });
    },
  },
];

// One packet-ready event for both slots: the watcher's wait-any list names
// it twice, which Windows waits on (answering with the lower index) and so
// does our Linux layer. A signal is for whichever slot is ready: slot 1
// alone, then slot 0 alone, each announced.
async function servesBothSlots(session, made) {
  const log = startWatching(session);
  const view = new Uint8Array(session.getMappingBuffer());
  for (const slot of [1, 0]) {
    view[slotOffset(slot) + layout.slotStateOffset] = layout.stateReady;
    assert.ok(kit.setEvent(made.packetReady));
    await waitFor(() => log.notices.some((n) => n.slot === slot) || log.statuses.length > 0, `slot ${slot} announced`);
    assert.deepStrictEqual(log.statuses, [], 'no failed wait');
    assert.ok(session.claimSlot(slot));
  }
}

function optionsOf(mapping, inject, packetReady, resultReady) {
  return {
    mappingSize: FULL_MAPPING_SIZE,
    mappingHandle: mapping,
    asyncInjectReadyEventHandle: inject,
    slotHandles: [0, 1].map((i) => ({
      packetReadyEventHandle: packetReady[i],
      resultReadyEventHandle: resultReady[i],
    })),
  };
}

// A worker that makes, checks and closes handles of its own all the while:
// a close of the session that reached one of them shows as a handle closed
// under it.
function startBystander() {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const kit = require(workerData.kit);
    let stop = false, made = 0, lost = 0;
    parentPort.on('message', () => { stop = true; });
    (async function run() {
      while (!stop) {
        const handles = Array.from({ length: 8 }, () => kit.createEvent(false));
        made += handles.length;
        await new Promise((resolve) => setImmediate(resolve));
        for (const h of handles) {
          if (!kit.isHandleOpen(h) || !kit.closeHandle(h)) lost += 1;
        }
      }
      parentPort.postMessage({ made, lost });
    })();
  `;
  const worker = new Worker(source, {
    eval: true,
    workerData: { kit: require.resolve(require('./support/helpers').releaseDir + '/qhb_test_kit.node') },
  });
  const done = new Promise((resolve, reject) => {
    worker.on('message', resolve);
    worker.on('error', reject);
  });
  return {
    async stop() {
      worker.postMessage('stop');
      const result = await done;
      await worker.terminate();
      return result;
    },
  };
}

test('one value given for several options is one handle, closed once', async (t) => {
  for (const c of duplicateCases) {
    await t.test(c.name, async () => {
      // Once uncounted: the first session started in a process leaves what
      // the runtime keeps (under Wine three handles more were seen).
      const warm = c.make();
      const warmSession = new HotBridgeSession(warm.options);
      await c.check(warmSession, warm);
      warmSession.close();
      // Alone first, so that the count of open handles is exact.
      const before = kit.openHandleCount();
      const made = c.make();
      const session = new HotBridgeSession(made.options);
      assert.strictEqual(
        kit.openHandleCount(),
        before + made.distinct.length + 1,
        'the session adds only its stop event',
      );
      await c.check(session, made);
      session.close();
      // Under Wine a started session's count was seen one above for a while.
      await waitFor(() => kit.openHandleCount() <= before + handleSlack, `open handles back at ${before}`).catch(() =>
        assert.strictEqual(kit.openHandleCount(), before),
      );
      for (const handle of made.distinct) assert.strictEqual(kit.isHandleOpen(handle), false);
      const bystander = startBystander();
      try {
        for (let round = 0; round < 20; ++round) {
          const made = c.make();
          const session = new HotBridgeSession(made.options);
          await c.check(session, made);
          // The bystander may take the freed numbers at once: only what it
          // sees tells whether a close reached past the session's handles.
          session.close();
          session.close();
        }
      } finally {
        const { made, lost } = await bystander.stop();
        assert.ok(made > 0);
        assert.strictEqual(lost, 0, `${lost} of ${made} handles of another thread were closed under it`);
      }
    });
  }
});

// Values the caller made (no set behind them) have one owner too: the
// first session or waiter that takes them. A second one is refused before
// it maps or closes anything, whichever of the six it finds taken.
test('values the caller made, given to a second owner: refused, and nothing closed', async (t) => {
  const { HotBridgeWaiter } = extras;
  const owners = [(o) => new HotBridgeSession(o), (o) => new HotBridgeWaiter(o)];
  const cases = [
    { name: 'all six', second: (first) => first.options(), key: 'mappingHandle' },
    {
      name: 'the last event only',
      key: 'resultReadyEventHandle',
      second: (first, other) => ({
        ...other.options(),
        slotHandles: [
          other.options().slotHandles[0],
          { packetReadyEventHandle: other.slots[1].packetReady, resultReadyEventHandle: first.slots[1].resultReady },
        ],
      }),
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const first = makeBridgeResources();
      const other = makeBridgeResources();
      const owning = owners[0](first.options());
      const refused = { name: 'Error', message: `${c.key} belongs to another session or waiter` };
      // Once each, uncounted: under Wine the first failure of a class was
      // seen to leave four handles more open than before it.
      for (const make of owners) assert.throws(() => make(c.second(first, other)), refused);
      const before = kit.openHandleCount();
      for (const make of owners) assert.throws(() => make(c.second(first, other)), refused);
      assert.strictEqual(kit.openHandleCount(), before, 'a refused owner opens and closes nothing');
      owning.signalResult(1);
      assert.strictEqual(kit.waitEvent(first.slots[1].resultReady, 0), 0);
      owning.close();
      for (const handle of first.handles) assert.strictEqual(kit.isHandleOpen(handle), false);
      // The other caller's values are still its own, and may go to an owner now.
      const later = owners[1](other.options());
      later.close();
      assert.strictEqual(kit.openHandleCount(), before - 7 - 6, "the first session's seven and the other six closed");
    });
  }
});

// What each kind of constructor failure does with the handles (mapping
// first): which are open when `new` returns. The failed object is left
// holding nothing, so collecting it closes nothing: not even a handle made
// afterwards under a number it had.
const failureCases = [
  {
    name: "a TypeError for a bad option: every handle stays the caller's",
    options: (r) => ({ ...r.options(), slotHandles: undefined }),
    error: { name: 'TypeError', message: 'slotHandles must be an array' },
    openAfterNew: [true, true, true, true, true, true],
  },
  {
    name: "MapViewOfFile failed: the mapping handle was the session's, and is closed by now",
    resources: { mappingSize: 8192, objectSize: 4096 },
    options: (r) => r.options(),
    error: { name: 'Error', message: /^MapViewOfFile failed \(win32=\d+\)$/ },
    openAfterNew: [false, true, true, true, true, true],
  },
];

test('what each constructor failure leaves to the caller, decided when new returns', { skip: gcSkip }, async (t) => {
  for (const c of failureCases) {
    await t.test(c.name, async () => {
      const resources = makeBridgeResources(c.resources);
      const handles = resources.handles;
      assert.throws(() => new HotBridgeSession(c.options(resources)), c.error);
      assert.deepStrictEqual(
        handles.map((h) => kit.isHandleOpen(h)),
        c.openAfterNew,
        'right after the failure',
      );
      const later = kit.createEvent(false);
      for (let i = 0; i < 10; ++i) {
        global.gc();
        await new Promise((resolve) => setImmediate(resolve));
      }
      // `later` may have the number of a handle closed by the failure.
      assert.deepStrictEqual(
        handles.filter((_, i) => c.openAfterNew[i]).map((h) => kit.isHandleOpen(h)),
        handles.filter((_, i) => c.openAfterNew[i]).map(() => true),
        'after collection',
      );
      assert.ok(kit.isHandleOpen(later), 'a handle made after the failure');
      kit.closeHandle(later);
      handles.forEach((h, i) => c.openAfterNew[i] && kit.closeHandle(h));
    });
  }
});

// CreateEventW is made to fail by exhausting descriptors, in a child process.
test(
  'CreateEventW failed: the session took all six handles and closed them before new returned',
  {
    skip: !isLinux
      ? 'provoked by exhausting descriptors, which only Linux lets a test do'
      : process.env.QHB_SANITIZED
        ? "the sanitizers' own checks need free descriptors"
        : false,
  },
  () => {
    const child = `
    const fs = require('node:fs');
    const { addon, kit, makeBridgeResources } = require(${JSON.stringify(require.resolve('./support/helpers'))});
    const resources = makeBridgeResources({ mappingSize: 4096 });
    const spare = [];
    try { for (;;) spare.push(fs.openSync('/dev/null', 'r')); } catch (error) { if (error.code !== 'EMFILE') throw error; }
    let message = 'constructed';
    try { new addon.HotBridgeSession(resources.options()); } catch (error) { message = error.message; }
    spare.forEach((fd) => fs.closeSync(fd));
    const open = () => resources.handles.map((h) => kit.isHandleOpen(h));
    const after = open();
    const later = kit.createEvent(false);
    (async () => {
      for (let i = 0; i < 10; ++i) {
        global.gc();
        await new Promise((resolve) => setImmediate(resolve));
      }
      process.stdout.write(JSON.stringify({ message, after, later: kit.isHandleOpen(later) }));
    })();
  `;
    const result = spawnSync(
      'bash',
      ['-c', 'ulimit -n 200 && exec "$0" --expose-gc -e "$1"', process.execPath, child],
      {
        encoding: 'utf8',
        timeout: 60000,
      },
    );
    assert.strictEqual(result.status, 0, result.stderr);
    const { message, after, later } = JSON.parse(result.stdout);
    assert.strictEqual(message, 'CreateEventW failed (win32=4)');
    assert.deepStrictEqual(after, [false, false, false, false, false, false]);
    assert.strictEqual(later, true, 'a handle made after the failure, under a number the session had');
  },
);
