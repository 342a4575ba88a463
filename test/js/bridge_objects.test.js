'use strict';
// createBridgeObjects: the objects' shape, who closes them, and its errors.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const {
  addon,
  kit,
  extras,
  extrasPath,
  isWindows,
  FULL_MAPPING_SIZE,
  collectUntil,
  waitFor,
} = require('./support/helpers');
const { WAIT_TIMEOUT } = require('./support/peer');

const { HotBridgeSession } = addon;
const { createBridgeObjects, HotBridgeWaiter } = extras;

// Every handle value of a set, the mapping first. Reading hands nothing over.
function takeAll(objects) {
  return [
    objects.mappingHandle,
    objects.asyncInjectReadyEventHandle,
    ...objects.slotHandles.flatMap((s) => [s.packetReadyEventHandle, s.resultReadyEventHandle]),
  ];
}

test('the objects come in the shape of the session options, six distinct handles, none inheritable', () => {
  const objects = createBridgeObjects({ mappingSize: 4096 });
  assert.deepStrictEqual(Object.keys(objects), [
    'mappingSize',
    'mappingHandle',
    'asyncInjectReadyEventHandle',
    'slotHandles',
  ]);
  assert.strictEqual(objects.mappingSize, 4096);
  assert.strictEqual(objects.slotHandles.length, 2);
  const handles = takeAll(objects);
  for (const handle of handles) {
    assert.strictEqual(typeof handle, 'bigint');
    assert.ok(kit.isHandleOpen(handle));
    assert.strictEqual(kit.isInheritable(handle), false);
  }
  assert.strictEqual(new Set(handles).size, 6);
  // The events are auto-reset: one set releases one wait.
  const event = handles[2];
  assert.ok(kit.setEvent(event));
  assert.strictEqual(kit.waitEvent(event, 0), 0);
  assert.strictEqual(kit.waitEvent(event, 0), WAIT_TIMEOUT);
  // The mapping holds the size asked for.
  const view = new Uint8Array(kit.mapView(handles[0], 4096));
  view[4095] = 9;
  assert.strictEqual(view[4095], 9);
  objects.close();
});

test('a session built from the objects takes them all over and closes them all', async () => {
  const before = kit.openHandleCount();
  const objects = createBridgeObjects();
  assert.strictEqual(objects.mappingSize, FULL_MAPPING_SIZE);
  const session = new HotBridgeSession(objects);
  objects.close(); // closes nothing: the session holds everything
  const handles = takeAll(objects);
  for (const handle of handles) assert.ok(kit.isHandleOpen(handle));
  assert.strictEqual(session.getMappingBuffer().byteLength, FULL_MAPPING_SIZE);
  session.close();
  for (const handle of handles) assert.strictEqual(kit.isHandleOpen(handle), false);
  assert.strictEqual(kit.openHandleCount(), before);
});

test('what the set still owns is closed by close() or by collection', async (t) => {
  await t.test('close() closes every handle the set owns, and reads after it throw', () => {
    const before = kit.openHandleCount();
    const objects = createBridgeObjects({ mappingSize: 4096 });
    assert.strictEqual(kit.openHandleCount(), before + 6);
    objects.close();
    objects.close();
    assert.strictEqual(kit.openHandleCount(), before);
    assert.throws(() => objects.mappingHandle, { name: 'Error', message: 'mappingHandle is closed' });
    assert.throws(() => objects.slotHandles[1].resultReadyEventHandle, { message: 'resultReadyEventHandle is closed' });
  });

  await t.test('reading a value hands nothing over: close() still closes it', () => {
    const before = kit.openHandleCount();
    const objects = createBridgeObjects({ mappingSize: 4096 });
    const handles = takeAll(objects);
    const copy = { ...objects };
    assert.strictEqual(copy.mappingHandle, handles[0]);
    objects.close();
    for (const handle of handles) assert.strictEqual(kit.isHandleOpen(handle), false);
    assert.strictEqual(kit.openHandleCount(), before);
  });

  await t.test('a collected set closes its handles', async () => {
    const before = kit.openHandleCount();
    const collected = (() => new WeakRef(createBridgeObjects({ mappingSize: 4096 })))();
    assert.strictEqual(kit.openHandleCount(), before + 6);
    await collectUntil(() => collected.deref() === undefined && kit.openHandleCount() === before, 'closed handles');
  });

  await t.test('a slot entry kept alive keeps the set alive', async () => {
    const before = kit.openHandleCount();
    let entry = createBridgeObjects({ mappingSize: 4096 }).slotHandles[1];
    const collected = new WeakRef(entry);
    for (let i = 0; i < 5; ++i) {
      global.gc();
      await new Promise(setImmediate);
    }
    assert.strictEqual(kit.openHandleCount(), before + 6);
    assert.ok(kit.isHandleOpen(entry.resultReadyEventHandle));
    entry = null;
    await collectUntil(() => collected.deref() === undefined && kit.openHandleCount() === before, 'all six closed');
  });

  await t.test(
    'a getter taken off its object reads from nothing else, before or after the set is collected',
    async () => {
      const before = kit.openHandleCount();
      const getterOf = (object, key) => Object.getOwnPropertyDescriptor(object, key).get;
      const { getters, collected } = (() => {
        const objects = createBridgeObjects({ mappingSize: 4096 });
        return {
          getters: [getterOf(objects, 'mappingHandle'), getterOf(objects.slotHandles[1], 'resultReadyEventHandle')],
          collected: new WeakRef(objects),
        };
      })();
      const refused = { name: 'TypeError', message: 'handles must be read from the objects createBridgeObjects made' };
      for (const get of getters) assert.throws(() => get.call({}), refused);
      await collectUntil(() => collected.deref() === undefined && kit.openHandleCount() === before, 'closed handles');
      for (const get of getters) assert.throws(() => get.call({}), refused);
    },
  );
});

// Options read through the set (it is their prototype), with the keys of
// `change(set)` replaced.
function changed(objects, change) {
  const replaced = change(objects);
  return Object.create(objects, Object.fromEntries(Object.entries(replaced).map(([key, value]) => [key, { value }])));
}

// A slot entry whose one handle getter throws.
function throwingEntry(entry, key) {
  return Object.create(entry, {
    [key]: {
      get() {
        throw new Error(`${key} getter`);
      },
    },
  });
}

const owners = [
  { name: 'HotBridgeSession', make: (options) => new HotBridgeSession(options) },
  { name: 'HotBridgeWaiter', make: (options) => new HotBridgeWaiter(options) },
  { name: 'HotBridgeLoopSession', make: (options) => new extras.HotBridgeLoopSession(options) },
];

const failingOptions = [
  {
    name: 'slotHandles not an array',
    change: () => ({ slotHandles: 5 }),
    error: { name: 'TypeError', message: 'slotHandles must be an array' },
  },
  {
    name: 'slotHandles with one entry',
    change: (set) => ({ slotHandles: [set.slotHandles[0]] }),
    error: { name: 'TypeError', message: 'slotHandles must have exactly two entries' },
  },
  {
    name: 'slot 1 entry not an object',
    change: (set) => ({ slotHandles: [set.slotHandles[0], 7] }),
    error: { name: 'TypeError', message: 'slot handle entry must be an object' },
  },
  {
    name: 'a getter that throws',
    change: (set) => ({
      slotHandles: [set.slotHandles[0], throwingEntry(set.slotHandles[1], 'resultReadyEventHandle')],
    }),
    error: { message: 'resultReadyEventHandle getter' },
  },
  {
    name: 'MapViewOfFile refuses a view larger than the mapping',
    change: () => ({ mappingSize: 8192 }),
    error: { name: 'Error', message: /^MapViewOfFile failed \(win32=\d+\)$/ },
  },
];

test('a construction that fails leaves every handle with the set, and close() closes all six', async (t) => {
  // Once, uncounted: under Wine the first of these runs was seen to end with
  // four handles more open than before it.
  for (const owner of owners) {
    const objects = createBridgeObjects({ mappingSize: 4096 });
    assert.throws(() => owner.make(changed(objects, failingOptions[0].change)));
    objects.close();
  }
  for (const owner of owners) {
    for (const c of failingOptions) {
      await t.test(`${owner.name}: ${c.name}`, () => {
        const before = kit.openHandleCount();
        const objects = createBridgeObjects({ mappingSize: 4096 });
        assert.throws(() => owner.make(changed(objects, c.change)), c.error);
        for (const handle of takeAll(objects)) assert.ok(kit.isHandleOpen(handle));
        objects.close();
        assert.strictEqual(kit.openHandleCount(), before);
      });
    }
  }
});

// The first owner takes the set over; the second is refused before it
// takes, maps or closes anything, and the first goes on working.
test('one set given to two owners: the second is refused and the first works on', async (t) => {
  for (const first of owners) {
    for (const second of owners) {
      await t.test(`${first.name}, then ${second.name}`, () => {
        const before = kit.openHandleCount();
        const objects = createBridgeObjects({ mappingSize: 4096 });
        const handles = takeAll(objects);
        const owning = first.make(objects);
        assert.throws(() => second.make(objects), {
          name: 'Error',
          message: 'mappingHandle belongs to another session or waiter',
        });
        // A copy of the values, one of them a handle of another set, is refused as well.
        const other = createBridgeObjects({ mappingSize: 4096 });
        assert.throws(() => second.make(changed(other, () => ({ slotHandles: objects.slotHandles }))), {
          name: 'Error',
          message: 'packetReadyEventHandle belongs to another session or waiter',
        });
        other.close();
        objects.close(); // closes nothing: the first owner holds all six
        for (const handle of handles) assert.ok(kit.isHandleOpen(handle));
        assert.strictEqual(owning.getMappingBuffer().byteLength, 4096);
        owning.signalResult(1);
        assert.strictEqual(kit.waitEvent(handles[5], 0), 0);
        owning.close();
        for (const handle of handles) assert.strictEqual(kit.isHandleOpen(handle), false);
        assert.strictEqual(kit.openHandleCount(), before);
      });
    }
  }
});

// A worker's waiter holds the set's values; another worker's is refused,
// and when the first worker ends its waiter closes the six and nothing else.
test("waiters in two workers built from one set's values: the second is refused", async () => {
  const before = kit.openHandleCount();
  const objects = createBridgeObjects({ mappingSize: 4096 });
  const values = {
    mappingSize: objects.mappingSize,
    mappingHandle: objects.mappingHandle,
    asyncInjectReadyEventHandle: objects.asyncInjectReadyEventHandle,
    slotHandles: objects.slotHandles.map((s) => ({
      packetReadyEventHandle: s.packetReadyEventHandle,
      resultReadyEventHandle: s.resultReadyEventHandle,
    })),
  };
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { HotBridgeWaiter } = require(workerData.extras);
    let waiter;
    try {
      waiter = new HotBridgeWaiter(workerData.values);
      parentPort.postMessage({ built: true });
    } catch (error) {
      parentPort.postMessage({ built: false, message: error.message });
    }
    parentPort.on('message', () => {
      parentPort.postMessage({ slot: waiter.waitSlot(0), bytes: waiter.getMappingBuffer().byteLength });
    });
  `;
  const start = () => {
    const worker = new Worker(source, { eval: true, workerData: { extras: extrasPath, values } });
    worker.next = () =>
      new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
      });
    return worker;
  };
  const first = start();
  assert.deepStrictEqual(await first.next(), { built: true });
  const second = start();
  assert.deepStrictEqual(await second.next(), {
    built: false,
    message: 'mappingHandle belongs to another session or waiter',
  });
  await second.terminate();
  first.postMessage('use');
  assert.deepStrictEqual(await first.next(), { slot: -1, bytes: 4096 });
  objects.close(); // the first worker's waiter holds all six
  for (const handle of takeAll(objects)) assert.ok(kit.isHandleOpen(handle));
  await first.terminate();
  await waitFor(() => kit.openHandleCount() === before, "the first waiter's handles closed with its worker", 20000);
});

test('bad options are refused before anything is made', async (t) => {
  const cases = [
    {
      name: 'options null',
      args: [null],
      error: { name: 'TypeError', message: 'createBridgeObjects options must be an object' },
    },
    { name: 'options a number', args: [5], error: { name: 'TypeError' } },
    {
      name: 'mappingSize a string',
      args: [{ mappingSize: '4096' }],
      error: { name: 'TypeError', message: 'mappingSize must be a positive integer' },
    },
    { name: 'mappingSize a bigint', args: [{ mappingSize: 4096n }], error: { name: 'TypeError' } },
    {
      name: 'mappingSize 0',
      args: [{ mappingSize: 0 }],
      error: { name: 'RangeError', message: 'mappingSize must be an integer from 1 to 4294967295' },
    },
    { name: 'mappingSize -1', args: [{ mappingSize: -1 }], error: { name: 'RangeError' } },
    { name: 'mappingSize 1.5', args: [{ mappingSize: 1.5 }], error: { name: 'RangeError' } },
    { name: 'mappingSize NaN', args: [{ mappingSize: NaN }], error: { name: 'RangeError' } },
    { name: 'mappingSize 2^32', args: [{ mappingSize: 2 ** 32 }], error: { name: 'RangeError' } },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const before = kit.openHandleCount();
      assert.throws(() => createBridgeObjects(...c.args), c.error);
      assert.strictEqual(kit.openHandleCount(), before);
    });
  }
});

// toOptions gives all six up at once: the set's close and its collection
// leave them open, and the first session or waiter given them owns them.
test('toOptions gives every handle up as plain options a worker can be given; the set then owns none', async (t) => {
  await t.test('the options, and a waiter that takes them', () => {
    const objects = createBridgeObjects({ mappingSize: 4096 });
    const options = objects.toOptions();
    // Plain data: a structured clone (what workerData and postMessage make)
    // keeps every value.
    assert.deepStrictEqual(structuredClone(options), options);
    assert.strictEqual(options.mappingSize, 4096);
    const handles = [
      options.mappingHandle,
      options.asyncInjectReadyEventHandle,
      ...options.slotHandles.flatMap((s) => [s.packetReadyEventHandle, s.resultReadyEventHandle]),
    ];
    assert.deepStrictEqual(handles, takeAll(objects), "in spawnPeer's order");
    assert.throws(() => objects.toOptions(), {
      name: 'Error',
      message: 'mappingHandle no longer belongs to these objects',
    });
    objects.close();
    for (const handle of handles) assert.ok(kit.isHandleOpen(handle), 'the set closed a handle it gave up');
    const waiter = new HotBridgeWaiter(options);
    assert.throws(() => new HotBridgeSession(options), {
      name: 'Error',
      message: 'mappingHandle belongs to another session or waiter',
    });
    waiter.close();
    for (const handle of handles) assert.strictEqual(kit.isHandleOpen(handle), false, 'the waiter closed what it took');
  });

  await t.test('a set one of whose handles a session took gives up none', () => {
    const objects = createBridgeObjects({ mappingSize: 4096 });
    const handles = takeAll(objects);
    const session = new HotBridgeSession(objects);
    assert.throws(() => objects.toOptions(), {
      name: 'Error',
      message: 'mappingHandle no longer belongs to these objects',
    });
    session.close();
    for (const handle of handles) assert.strictEqual(kit.isHandleOpen(handle), false);
  });

  await t.test('a closed set, and objects createBridgeObjects did not make', () => {
    const closed = createBridgeObjects({ mappingSize: 4096 });
    closed.close();
    assert.throws(() => closed.toOptions(), { name: 'Error', message: 'mappingHandle is closed' });
    assert.throws(() => closed.toOptions.call({}), { name: 'TypeError' });
  });
});

test("close, and spawnPeer's hand-over on Windows, refuse objects createBridgeObjects did not make", () => {
  const objects = createBridgeObjects({ mappingSize: 4096 });
  assert.throws(() => objects.close.call({}), { name: 'TypeError' });
  if (isWindows) {
    assert.throws(() => extras.createHandOver({ ...objects }, '\\\\.\\pipe\\unused'), { name: 'TypeError' });
    assert.throws(() => extras.createHandOver(null, '\\\\.\\pipe\\unused'), { name: 'TypeError' });
  } else {
    assert.strictEqual(extras.createHandOver, undefined, 'Linux peers inherit their descriptors');
  }
  objects.close();
});
