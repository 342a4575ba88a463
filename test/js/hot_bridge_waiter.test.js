'use strict';
// HotBridgeWaiter: the session's construction and ownership, then waitSlot
// with the reference peer, in this thread and in workers, and how a waiting
// thread ends.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { spawnSync } = require('node:child_process');

const {
  extras,
  kit,
  isLinux,
  makeBridgeResources,
  waitFor,
  startWorker: startWorkerOf,
  fixture,
} = require('./support/helpers');
const { layout, readPacket, slotOffset, startPeer, WAIT_OBJECT_0 } = require('./support/peer');

require('./support/bridge_construction').describeConstruction('extras', 'HotBridgeWaiter');

const { HotBridgeWaiter } = extras;
const WATCHDOG = { timeout: 120_000 };
const WAIT_MS = 20_000;

// A waiter and the reference peer over fresh resources.
async function waiterWithPeer() {
  const resources = makeBridgeResources();
  const peer = await startPeer(resources);
  const waiter = new HotBridgeWaiter(resources.options());
  return {
    resources,
    peer,
    waiter,
    view: new Uint8Array(waiter.getMappingBuffer()),
    async close() {
      waiter.close();
      await peer.stop();
    },
  };
}

const bytes = (text) => Buffer.from(text);

// Each case: what the peer does first, then the waitSlot calls and what each
// answers (`claim` claims the slot it answered; `packet` checks that packet).
const waitCases = [
  {
    name: 'a slot ready before the call is answered at once',
    arrange: (b) => b.peer.publish(0, bytes('ready')),
    calls: [{ args: [WAIT_MS], answer: 0, claim: true, packet: 'ready' }],
  },
  {
    name: 'a slot made ready without its event is found by the state byte',
    arrange: (b) => b.peer.publish(1, bytes('quiet'), { event: false }),
    calls: [
      { args: [0], answer: 1 },
      { args: [WAIT_MS], answer: 1, claim: true, packet: 'quiet' },
    ],
  },
  {
    name: 'a packet replaced under a new generation is answered again',
    arrange: async (b) => {
      await b.peer.publish(0, bytes('first'));
      assert.equal(b.waiter.waitSlot(WAIT_MS), 0);
      await b.peer.publish(0, bytes('second'), { event: false, generation: 7 });
    },
    calls: [{ args: [0], answer: 0, claim: true, packet: 'second' }],
  },
  {
    name: 'nothing ready: -1 after the time-out',
    arrange: async () => {},
    calls: [
      { args: [30], answer: -1 },
      { args: [1.9], answer: -1 },
    ],
  },
  {
    name: 'a time-out of 0 looks once and leaves a signal of a slot not ready alone',
    arrange: (b) => b.peer.setEvent(0),
    calls: [{ args: [0], answer: -1 }],
    after: (b) => assert.equal(kit.waitEvent(b.resources.slots[0].packetReady, 0), WAIT_OBJECT_0),
  },
  {
    name: 'a signal that finds no slot ready is consumed and the wait goes on',
    arrange: (b) => b.peer.setEvent(1),
    calls: [{ args: [50], answer: -1 }],
    after: (b) => assert.notEqual(kit.waitEvent(b.resources.slots[1].packetReady, 0), WAIT_OBJECT_0),
  },
  {
    name: 'both slots ready are answered in turn until claimed',
    arrange: async (b) => {
      await b.peer.publish(0, bytes('zero'));
      await b.peer.publish(1, bytes('one'));
    },
    calls: [
      { args: [WAIT_MS], answer: 0 },
      { args: [WAIT_MS], answer: 1 },
      { args: [WAIT_MS], answer: 0, claim: true, packet: 'zero' },
      { args: [WAIT_MS], answer: 1, claim: true, packet: 'one' },
      { args: [0], answer: -1 },
    ],
  },
  {
    name: 'waitSlot claims nothing',
    arrange: (b) => b.peer.publish(0, bytes('mine')),
    calls: [
      { args: [WAIT_MS], answer: 0 },
      { args: [WAIT_MS, 100], answer: 0, claim: true, packet: 'mine' },
    ],
  },
];

test('waitSlot finds ready slots by their state bytes and events', WATCHDOG, async (t) => {
  for (const c of waitCases) {
    await t.test(c.name, async () => {
      const b = await waiterWithPeer();
      try {
        await c.arrange(b);
        for (const call of c.calls) {
          assert.equal(b.waiter.waitSlot(...call.args), call.answer, `waitSlot(${call.args})`);
          if (!call.claim) continue;
          assert.equal(b.view[slotOffset(call.answer) + layout.slotStateOffset], layout.stateReady, 'still ready');
          assert.equal(b.waiter.claimSlot(call.answer), true);
          assert.equal(readPacket(b.view, call.answer).toString(), call.packet);
        }
        if (c.after) c.after(b);
      } finally {
        await b.close();
      }
    });
  }
});

test('waitSlot arguments', () => {
  const resources = makeBridgeResources();
  const waiter = new HotBridgeWaiter(resources.options());
  for (const args of [[], ['10'], [undefined], [NaN], [10n], [null]]) {
    assert.throws(
      () => waiter.waitSlot(...args),
      {
        name: 'TypeError',
        message: 'waitSlot requires a timeout in milliseconds',
      },
      String(args),
    );
  }
  for (const spin of ['50', null, {}]) {
    assert.throws(() => waiter.waitSlot(0, spin), { name: 'TypeError', message: 'spinMicroseconds must be a number' });
  }
  // Spins above the ceiling are clamped, not refused.
  assert.equal(waiter.waitSlot(1, 1e9), -1);
  assert.equal(waiter.waitSlot(0, undefined), -1);
  waiter.close();
});

test('after close every member says so', () => {
  const resources = makeBridgeResources();
  const waiter = new HotBridgeWaiter(resources.options());
  waiter.close();
  const closed = { name: 'Error', message: 'hot bridge waiter is closed' };
  assert.throws(() => waiter.waitSlot(0), closed);
  assert.throws(() => waiter.waitSlot(10, 10), closed);
  assert.throws(() => waiter.readRegion(0, new Uint8Array(1)), closed);
  assert.throws(() => waiter.writeRegion(0, new Uint8Array(1)), closed);
  // The members the session has answer as the session's do.
  assert.equal(waiter.claimSlot(0), false);
  assert.throws(() => waiter.signalResult(0), { name: 'RangeError', message: 'slot index out of range' });
  assert.throws(() => waiter.getMappingBuffer(), { name: 'Error', message: 'hot bridge mapping is closed' });
  assert.throws(() => waiter.signalAsyncInject(), { name: 'Error', message: 'async inject event handle is closed' });
  assert.equal(waiter.close(), undefined);
});

// A worker of fixtures/waiter_worker.js over `resources`.
const startWorker = (resources, data) =>
  startWorkerOf(fixture('waiter_worker.js'), { ...data, options: resources.options() });

for (const spinMicroseconds of [0, 50]) {
  test(`round trips with the peer from a worker, spin ${spinMicroseconds} µs`, WATCHDOG, async () => {
    const resources = makeBridgeResources();
    const peer = await startPeer(resources);
    const count = 300;
    const w = startWorker(resources, { mode: 'echo', count, spinMicroseconds });
    try {
      const echo = await peer.echo({ count, slots: 'both', bytes: 64, timeoutMs: WAIT_MS });
      assert.equal(echo.ok, count, JSON.stringify(echo));
      const { bySlot } = await w.message;
      assert.deepEqual(bySlot, [count / 2, count / 2]);
      assert.equal(await w.exited, 0);
      assert.deepEqual(w.errors, []);
      // The worker's waiter closed the handles it took over.
      for (const handle of resources.handles) assert.equal(kit.isHandleOpen(handle), false);
    } finally {
      await peer.stop();
    }
  });
}

const eventually = (predicate, what) => waitFor(predicate, what, 30_000);

// Makes slot 0 ready and waits until a blocking worker's waits have answered
// it: the worker is then in its loop of waitSlot calls, back in the next.
async function answeredByWaits(resources) {
  new Uint8Array(kit.mapView(resources.mapping, layout.regionSize))[slotOffset(0) + layout.slotStateOffset] =
    layout.stateReady;
  kit.setEvent(resources.slots[0].packetReady);
  await eventually(() => kit.waitEvent(resources.slots[0].resultReady, 0) === WAIT_OBJECT_0, "the worker's answer");
}

test('worker.terminate() ends a worker blocked in waitSlot, which gives its handles back', WATCHDOG, async (t) => {
  for (const timeoutMs of [Infinity, 60_000, 5]) {
    await t.test(`waitSlot(${timeoutMs})`, async () => {
      const resources = makeBridgeResources();
      const w = startWorker(resources, { mode: 'block', timeoutMs });
      assert.equal(await w.message, 'blocking');
      await answeredByWaits(resources);
      await w.worker.terminate();
      await w.exited;
      assert.deepEqual(w.errors, []);
      await eventually(() => resources.handles.every((h) => !kit.isHandleOpen(h)), "the terminated worker's handles");
    });
  }
});

test('process.exit() on the main thread while a worker waits ends the process with its code', WATCHDOG, () => {
  for (const [how, status, stdout] of [
    ['exit', 7, ''],
    ['terminate', 0, 'terminated'],
  ]) {
    const result = spawnSync(process.execPath, [fixture('waiter_exit_child.js'), how], {
      encoding: 'utf8',
      timeout: 60_000,
    });
    assert.equal(result.error, undefined, how);
    assert.equal(result.signal, null, `${how}: ${result.stderr}`);
    assert.equal(result.status, status, `${how}: ${result.stderr}`);
    assert.equal(result.stdout, stdout);
  }
});

// With one CPU the peer can only run when the waiter does not, so a spin
// would only burn the time it waits for: the CPU time of many waits that
// time out stays near nothing. The same waits on every CPU do spin.
test(
  'waitSlot spins only when the process may run on more than one CPU',
  { skip: isLinux ? false : 'pins the child with taskset', ...WATCHDOG },
  () => {
    const child = fixture('waiter_spin_child.js');
    const cpuMs = (pin) => {
      const command = pin ? ['taskset', ['-c', '0', process.execPath, child]] : [process.execPath, [child]];
      const result = spawnSync(command[0], command[1], { encoding: 'utf8', timeout: 60_000 });
      assert.equal(result.status, 0, result.stderr);
      return Number(result.stdout);
    };
    // 300 spins of 1 ms each would take 300 ms of CPU.
    assert.ok(cpuMs(true) < 100, 'pinned to one CPU, the waits spin');
    if (require('node:os').availableParallelism() > 1)
      assert.ok(cpuMs(false) > 20, 'on every CPU, the waits do not spin');
  },
);

// The copy accessors, over a small region that getMappingBuffer (allowed in
// this host) shows as it is.
const SIZE = 4096;
const viewKinds = [
  ['Uint8Array', (n) => new Uint8Array(n)],
  ['Int8Array', (n) => new Int8Array(n)],
  ['Uint8ClampedArray', (n) => new Uint8ClampedArray(n)],
  ['Int16Array', (n) => new Int16Array(n / 2)],
  ['Uint16Array', (n) => new Uint16Array(n / 2)],
  ['Int32Array', (n) => new Int32Array(n / 4)],
  ['Uint32Array', (n) => new Uint32Array(n / 4)],
  ['Float32Array', (n) => new Float32Array(n / 4)],
  ['Float64Array', (n) => new Float64Array(n / 8)],
  ['BigInt64Array', (n) => new BigInt64Array(n / 8)],
  ['BigUint64Array', (n) => new BigUint64Array(n / 8)],
  ['DataView', (n) => new DataView(new ArrayBuffer(n))],
  ['Buffer', (n) => Buffer.alloc(n)],
  ['a subarray at byte offset 8', (n) => new Uint32Array(n / 4 + 4).subarray(2, 2 + n / 4)],
  ['a DataView at byte offset 5', (n) => new DataView(new ArrayBuffer(n + 9), 5, n)],
];
const bytesOf = (view) => new Uint8Array(view.buffer, view.byteOffset, view.byteLength);

function smallWaiter() {
  const waiter = new HotBridgeWaiter(makeBridgeResources({ mappingSize: SIZE }).options());
  return { waiter, region: new Uint8Array(waiter.getMappingBuffer()) };
}

test('readRegion and writeRegion copy every kind of view, at both ends of the region', async (t) => {
  for (const [name, make] of viewKinds) {
    await t.test(name, () => {
      const { waiter, region } = smallWaiter();
      for (const offset of [0, 100, SIZE - 16]) {
        const source = make(16);
        bytesOf(source).forEach((_, i, bytes) => (bytes[i] = offset + i * 7 + 1));
        waiter.writeRegion(offset, source);
        assert.deepEqual(region.subarray(offset, offset + 16), bytesOf(source));
        const target = make(16);
        waiter.readRegion(offset, target);
        assert.deepEqual(bytesOf(target), bytesOf(source));
      }
      waiter.close();
    });
  }
});

// Each case: offset, length, and whether it lies inside the 4096 bytes.
const boundCases = [
  { offset: 0, length: SIZE, inside: true },
  { offset: SIZE - 1, length: 1, inside: true },
  { offset: SIZE, length: 0, inside: true },
  { offset: 0, length: 0, inside: true },
  { offset: SIZE - 3, length: 4, inside: false },
  { offset: 0, length: SIZE + 1, inside: false },
  { offset: SIZE + 1, length: 0, inside: false },
  { offset: -1, length: 1, inside: false },
  { offset: 1.5, length: 1, inside: false },
  { offset: NaN, length: 1, inside: false },
  { offset: 2 ** 53, length: 1, inside: false },
  { offset: Infinity, length: 0, inside: false },
];

test('readRegion and writeRegion check the bounds and copy nothing outside them', () => {
  const { waiter, region } = smallWaiter();
  for (const { offset, length, inside } of boundCases) {
    region.fill(0x11);
    const source = new Uint8Array(length).fill(0x22);
    const target = new Uint8Array(length).fill(0x33);
    for (const [name, call] of [
      ['writeRegion', () => waiter.writeRegion(offset, source)],
      ['readRegion', () => waiter.readRegion(offset, target)],
    ]) {
      if (inside) {
        call();
        continue;
      }
      assert.throws(call, {
        name: 'RangeError',
        message: `${name}: offset ${offset} and length ${length} lie outside the ${SIZE} mapped bytes`,
      });
    }
    if (inside) {
      assert.ok(
        region.subarray(offset, offset + length).every((b) => b === 0x22),
        `${offset}+${length}`,
      );
      assert.ok(target.every((b) => b === 0x22));
    } else {
      assert.ok(
        region.every((b) => b === 0x11),
        `nothing written at ${offset}+${length}`,
      );
      assert.ok(
        target.every((b) => b === 0x33),
        `nothing read at ${offset}+${length}`,
      );
    }
  }
  waiter.close();
});

test('readRegion and writeRegion take only a number and a view', () => {
  const { waiter } = smallWaiter();
  const wrong = [
    [0, new ArrayBuffer(4)],
    [0, [1, 2, 3]],
    [0, 'bytes'],
    [0, null],
    [0],
    ['0', new Uint8Array(4)],
    [0n, new Uint8Array(4)],
    [],
  ];
  for (const args of wrong) {
    for (const name of ['readRegion', 'writeRegion']) {
      assert.throws(() => waiter[name](...args), {
        name: 'TypeError',
        message: `${name} requires an offset and a TypedArray, DataView or Buffer`,
      });
    }
  }
  waiter.close();
});
