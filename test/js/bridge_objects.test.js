'use strict';
// createBridgeObjects: the objects' shape, who closes them, and its errors.
const test = require('node:test');
const assert = require('node:assert');
const { addon, kit, extras, FULL_MAPPING_SIZE, collectUntil } = require('./helpers');
const { WAIT_TIMEOUT } = require('./peer');

const { HotBridgeSession } = addon;
const { createBridgeObjects } = extras;

// Every handle value of a set, the mapping first. Reading hands them over.
function takeAll(objects) {
  return [objects.mappingHandle, objects.asyncInjectReadyEventHandle,
    ...objects.slotHandles.flatMap((s) => [s.packetReadyEventHandle, s.resultReadyEventHandle])];
}

test('the objects come in the shape of the session options, six distinct handles, none inheritable', () => {
  const objects = createBridgeObjects({ mappingSize: 4096 });
  assert.deepStrictEqual(Object.keys(objects), ['mappingSize', 'mappingHandle', 'asyncInjectReadyEventHandle', 'slotHandles']);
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
  for (const handle of handles) kit.closeHandle(handle);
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

test('objects never handed over are closed by close() or by collection', async (t) => {
  await t.test('close() closes every handle not read, and reads after it throw', () => {
    const before = kit.openHandleCount();
    const objects = createBridgeObjects({ mappingSize: 4096 });
    assert.strictEqual(kit.openHandleCount(), before + 6);
    objects.close();
    objects.close();
    assert.strictEqual(kit.openHandleCount(), before);
    assert.throws(() => objects.mappingHandle, { name: 'Error', message: 'mappingHandle is closed' });
    assert.throws(() => objects.slotHandles[1].resultReadyEventHandle, { message: 'resultReadyEventHandle is closed' });
  });

  await t.test('a handle that was read belongs to the reader and stays open', () => {
    const objects = createBridgeObjects({ mappingSize: 4096 });
    const mapping = objects.mappingHandle;
    const packetReady = objects.slotHandles[0].packetReadyEventHandle;
    objects.close();
    assert.ok(kit.isHandleOpen(mapping));
    assert.ok(kit.isHandleOpen(packetReady));
    assert.strictEqual(objects.mappingHandle, mapping);
    kit.closeHandle(mapping);
    kit.closeHandle(packetReady);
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
    const resultReady = entry.resultReadyEventHandle;
    assert.ok(kit.isHandleOpen(resultReady));
    entry = null;
    await collectUntil(() => collected.deref() === undefined && kit.openHandleCount() === before + 1, 'the rest closed');
    kit.closeHandle(resultReady);
  });

  await t.test('a getter taken off its object reads from nothing else, before or after the set is collected', async () => {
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
  });
});

test('a session that fails to map takes only the mapping; the rest stays with the objects', () => {
  const before = kit.openHandleCount();
  const objects = createBridgeObjects({ mappingSize: 4096 });
  // A mappingSize larger than the mapping, as a caller might write it.
  const options = Object.create(objects, { mappingSize: { value: 8192 } });
  assert.throws(() => new HotBridgeSession(options), { message: /^MapViewOfFile failed \(win32=\d+\)$/ });
  objects.close();
  // The half-built session holds the mapping until it is collected.
  assert.strictEqual(kit.openHandleCount(), before + 1);
});

test('bad options are refused before anything is made', async (t) => {
  const cases = [
    { name: 'options null', args: [null], error: { name: 'TypeError', message: 'createBridgeObjects options must be an object' } },
    { name: 'options a number', args: [5], error: { name: 'TypeError' } },
    { name: 'mappingSize a string', args: [{ mappingSize: '4096' }], error: { name: 'TypeError', message: 'mappingSize must be a positive integer' } },
    { name: 'mappingSize a bigint', args: [{ mappingSize: 4096n }], error: { name: 'TypeError' } },
    { name: 'mappingSize 0', args: [{ mappingSize: 0 }], error: { name: 'RangeError', message: 'mappingSize must be an integer from 1 to 4294967295' } },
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

test('toOptions hands every handle over as plain options a worker can be given; the set then owns none', () => {
  const objects = createBridgeObjects({ mappingSize: 4096 });
  const options = objects.toOptions();
  // Plain data: a structured clone (what workerData and postMessage make)
  // keeps every value.
  assert.deepStrictEqual(structuredClone(options), options);
  assert.strictEqual(options.mappingSize, 4096);
  const handles = [options.mappingHandle, options.asyncInjectReadyEventHandle,
    ...options.slotHandles.flatMap((s) => [s.packetReadyEventHandle, s.resultReadyEventHandle])];
  assert.deepStrictEqual(handles, extras.peekHandles(objects), 'in spawnPeer\'s order');
  assert.strictEqual(new Set(handles).size, 6);
  objects.close();
  for (const handle of handles) assert.ok(kit.isHandleOpen(handle), 'the set closed a handle it handed over');
  const waiter = new extras.HotBridgeWaiter(options);
  waiter.close();
  for (const handle of handles) assert.strictEqual(kit.isHandleOpen(handle), false, 'the waiter closed what it took');
  // A set whose handles were closed has none to hand over, nor to show.
  const closed = createBridgeObjects({ mappingSize: 4096 });
  closed.close();
  assert.throws(() => closed.toOptions(), { name: 'Error', message: 'mappingHandle is closed' });
  assert.throws(() => extras.peekHandles(closed), { name: 'Error', message: 'mappingHandle is closed' });
  assert.throws(() => closed.toOptions.call({}), { name: 'TypeError' });
  assert.throws(() => extras.peekHandles({}), { name: 'TypeError' });
});

test('close and setInheritable refuse objects they did not make', () => {
  const objects = createBridgeObjects({ mappingSize: 4096 });
  assert.throws(() => objects.close.call({}), { name: 'TypeError' });
  assert.throws(() => extras.setInheritable({ ...objects }, true), { name: 'TypeError' });
  assert.throws(() => extras.setInheritable(null, true), { name: 'TypeError' });
  // The spread above read every handle: they are this test's to close.
  for (const handle of takeAll(objects)) kit.closeHandle(handle);
});
