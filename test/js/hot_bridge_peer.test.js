'use strict';
// HotBridgePeer on its own, in this process: the test kit's events play the
// host, so each step of the protocol and each error can be seen from both
// sides. The peer against real hosts (sessions and waiters) is
// hot_bridge_pairs.test.js.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { spawnSync } = require('node:child_process');

const {
  extras,
  kit,
  isLinux,
  isWindows,
  makeBridgeResources,
  waitFor,
  collectUntil,
  startWorker: startWorkerOf,
  fixture,
} = require('./support/helpers');
const { layout, slotOffset, bodyOffset, writeResult, WAIT_OBJECT_0 } = require('./support/peer');
const { testOptionCases } = require('./support/bridge_construction');

const { HotBridgePeer } = extras;
const WATCHDOG = { timeout: 120_000 };
const WAIT_MS = 20_000;

// A peer over fresh resources, whose handle values the test also uses as
// the host's (one process: the same values).
function peerWithResources(sizes) {
  const resources = makeBridgeResources(sizes);
  const peer = new HotBridgePeer(resources.options());
  return { resources, peer, view: new Uint8Array(peer.getMappingBuffer()) };
}

const dataOf = (view) => new DataView(view.buffer, view.byteOffset, view.byteLength);

// The host's half, by hand: see the packet, answer it in place, wake the peer.
function hostAnswers({ resources, view }, slot, bytes, state = layout.stateAnswered) {
  assert.equal(kit.waitEvent(resources.slots[slot].packetReady, 0), WAIT_OBJECT_0, 'packet-ready was set');
  writeResult(view, slot, bytes, state);
  kit.setEvent(resources.slots[slot].resultReady);
}

test('the packet and result areas the peer names are where the layout puts them', () => {
  const { peer } = peerWithResources();
  for (const slot of [0, 1]) {
    assert.equal(peer.packetOffset(slot), bodyOffset(slot) + layout.packetOffset);
    assert.equal(peer.resultOffset(slot), bodyOffset(slot) + layout.resultOffset);
  }
  peer.close();
});

test("each bad option throws the same error as the session's, and every handle stays the caller's", async (t) => {
  await testOptionCases(t, HotBridgePeer);
  for (const args of [[], [1], ['options'], [null]]) {
    assert.throws(() => new HotBridgePeer(...args), {
      name: 'TypeError',
      message: 'HotBridgePeer requires one options object',
    });
  }
});

// A value no handle of this process has: a descriptor number far above the
// open ones, or a handle value far above those Windows hands out.
const NOT_A_HANDLE = 0x7ffff0n;

// The library checks every value before it changes anything and names the
// one it refuses; a value that is no handle at all may fail the system call
// that looks at it instead.
test('handles the peer library refuses: a clear error, and nothing closed', async (t) => {
  const refused = (key) =>
    new RegExp(
      `^HotBridgePeer: (${key.replace(/[[\]]/g, '\\$&')} refused: .+|[\\w()_]+ failed \\((win32|errno)=\\d+\\))$`,
    );
  const cases = [
    {
      name: 'a mapping handle that is not open',
      change: (o) => (o.mappingHandle = NOT_A_HANDLE),
      message: refused('mappingHandle'),
    },
    {
      name: 'an async-inject handle that is not open',
      change: (o) => (o.asyncInjectReadyEventHandle = NOT_A_HANDLE),
      message: refused('asyncInjectReadyEventHandle'),
    },
    {
      name: 'a result-ready handle that is not open',
      change: (o) => (o.slotHandles[1].resultReadyEventHandle = NOT_A_HANDLE),
      message: refused('slotHandles[1].resultReadyEventHandle'),
    },
    {
      name: 'an event for the mapping',
      change: (o) => (o.mappingHandle = o.asyncInjectReadyEventHandle),
      message:
        'HotBridgePeer: mappingHandle refused: the mapping value is not a shared-memory object open for reading and writing',
    },
    {
      name: 'the mapping for a packet-ready event',
      change: (o) => (o.slotHandles[0].packetReadyEventHandle = o.mappingHandle),
      message: 'HotBridgePeer: slotHandles[0].packetReadyEventHandle refused: an event value is not an event',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const resources = makeBridgeResources();
      const options = resources.options();
      c.change(options);
      assert.throws(() => new HotBridgePeer(options), { name: 'Error', message: c.message });
      for (const handle of resources.handles) assert.ok(kit.isHandleOpen(handle), String(handle));
      // Nothing stays recorded as the failed peer's: a waiter takes them all.
      new extras.HotBridgeWaiter(resources.options()).close();
    });
  }
});

// One owner per handle value, the peer among the session and the waiter.
test("the peer takes its values over as a waiter does: a set's pass to it, another holder's are refused", () => {
  const objects = extras.createBridgeObjects({ mappingSize: 4096 });
  const handles = [
    objects.mappingHandle,
    objects.asyncInjectReadyEventHandle,
    ...objects.slotHandles.flatMap((s) => [s.packetReadyEventHandle, s.resultReadyEventHandle]),
  ];
  const peer = new HotBridgePeer(objects);
  objects.close();
  for (const handle of handles) assert.ok(kit.isHandleOpen(handle), 'the peer holds them, not the set');
  assert.throws(() => new extras.HotBridgeWaiter(objects), {
    name: 'Error',
    message: 'mappingHandle belongs to another session or waiter',
  });
  assert.throws(() => new HotBridgePeer(objects), {
    name: 'Error',
    message: 'mappingHandle belongs to another session or waiter',
  });
  peer.close();
  for (const handle of handles) assert.equal(kit.isHandleOpen(handle), false, 'the peer closed them');

  const resources = makeBridgeResources({ mappingSize: 4096 });
  const waiter = new extras.HotBridgeWaiter(resources.options());
  assert.throws(() => new HotBridgePeer(resources.options()), {
    name: 'Error',
    message: 'mappingHandle belongs to another session or waiter',
  });
  assert.equal(waiter.getMappingBuffer().byteLength, 4096, 'the waiter works on');
  waiter.close();
});

// A mapping smaller than mappingSize says would end the process at the first
// touch beyond its end (SIGBUS on Linux), so it is tried in a child.
test('a mappingSize beyond the mapping object is refused', () => {
  const result = spawnSync(process.execPath, [fixture('peer_short_mapping_child.js')], {
    encoding: 'utf8',
    timeout: 60_000,
  });
  assert.equal(result.signal, null, 'the child died');
  assert.equal(result.stdout, 'HotBridgePeer: mappingHandle refused: the mapping is smaller than its mapping size');
});

test(
  'publish writes the lengths, a new generation and state 1 with its event; the answer comes back',
  WATCHDOG,
  async () => {
    const b = peerWithResources();
    const data = dataOf(b.view);
    for (const slot of [0, 1]) {
      const header = slotOffset(slot);
      const generations = [];
      for (const [packet, answer] of [
        ['first', 'one'],
        ['second packet', 'two!'],
      ]) {
        data.setUint32(header + layout.resultLengthOffset, 0xdead, true);
        b.view.set(Buffer.from(packet), b.peer.packetOffset(slot));
        b.peer.publish(slot, packet.length);
        assert.equal(b.peer.slotState(slot), layout.stateReady);
        assert.equal(data.getUint32(header + layout.packetLengthOffset, true), packet.length);
        assert.equal(data.getUint32(header + layout.resultLengthOffset, true), 0, 'the old result length is cleared');
        generations.push(data.getBigUint64(header + layout.generationOffset, true));
        hostAnswers(b, slot, Buffer.from(answer));
        assert.equal(b.peer.waitResult(slot, WAIT_MS), layout.stateAnswered);
        assert.equal(b.peer.resultLength(slot), answer.length);
        const start = b.peer.resultOffset(slot);
        assert.equal(Buffer.from(b.view.subarray(start, start + answer.length)).toString(), answer);
      }
      assert.notEqual(generations[0], generations[1], 'each packet has its own generation');
    }
    // A packet of the peer's own agreement: announce touches only the
    // generation and the state, and the event.
    data.setUint32(slotOffset(0) + layout.packetLengthOffset, 0xfeed, true);
    const before = data.getBigUint64(slotOffset(0) + layout.generationOffset, true);
    b.peer.announce(0);
    assert.equal(
      data.getUint32(slotOffset(0) + layout.packetLengthOffset, true),
      0xfeed,
      'its own length field left alone',
    );
    assert.equal(data.getBigUint64(slotOffset(0) + layout.generationOffset, true), before + 1n);
    hostAnswers(b, 0, Buffer.from('own'));
    assert.equal(b.peer.waitResult(0, WAIT_MS), layout.stateAnswered);
    // The same through result() on the main thread.
    b.peer.publish(0, 3);
    const answered = b.peer.result(0);
    hostAnswers(b, 0, Buffer.from('async'));
    assert.equal(await answered, layout.stateAnswered);
    assert.equal(b.peer.resultLength(0), 5);
    b.peer.close();
  },
);

test('a result length above the result area is an error, not a clipped result; no byte of the region changes', () => {
  const b = peerWithResources();
  const data = dataOf(b.view);
  const cases = [
    { length: layout.slotBodySize - layout.resultOffset, given: true },
    { length: layout.slotBodySize - layout.resultOffset + 1, given: false },
    { length: 0x30060, given: false },
    { length: 0xffffffff, given: false },
  ];
  for (const slot of [0, 1]) {
    for (const { length, given } of cases) {
      data.setUint32(slotOffset(slot) + layout.resultLengthOffset, length, true);
      const before = Buffer.from(b.view);
      if (given) assert.equal(b.peer.resultLength(slot), length);
      else assert.throws(() => b.peer.resultLength(slot), { name: 'RangeError', message: new RegExp(`${length}`) });
      assert.ok(before.equals(Buffer.from(b.view)), `slot ${slot}, ${length}: a byte of the region changed`);
    }
  }
  b.peer.close();
});

test(
  'waitResult and result give the state the host left: dropped, or any other; -1 after a time-out',
  WATCHDOG,
  async () => {
    const b = peerWithResources();
    b.peer.publish(0, 0);
    assert.equal(b.peer.waitResult(0, 0), -1);
    assert.equal(b.peer.waitResult(0, 30), -1);
    assert.equal(b.peer.waitResult(0, 1.9, 200), -1);
    assert.equal(await b.peer.result(0, 30), -1);
    // Still awaiting its answer after the time-outs: the slot is not free.
    assert.throws(() => b.peer.publish(0, 0), {
      message: 'slot 0 is not free: the result of its last packet has not been taken',
    });
    hostAnswers(b, 0, Buffer.alloc(0), layout.stateDropped);
    assert.equal(b.peer.waitResult(0, WAIT_MS, 100), layout.stateDropped);
    // A host whose agreement leaves the state as it claimed it.
    b.peer.publish(1, 0);
    b.view[slotOffset(1) + layout.slotStateOffset] = layout.stateClaimed;
    const claimed = b.peer.result(1, WAIT_MS);
    kit.setEvent(b.resources.slots[1].resultReady);
    assert.equal(await claimed, layout.stateClaimed);
    // The slot is free again once its result was taken.
    b.peer.publish(1, 0);
    b.peer.close();
  },
);

test('a result-ready event set before the wait began is taken at once, also by a spin', WATCHDOG, async () => {
  const b = peerWithResources();
  for (const wait of [(p) => p.waitResult(1, WAIT_MS, 1000), (p) => p.result(1)]) {
    b.peer.publish(1, 1);
    hostAnswers(b, 1, Buffer.from('x'));
    assert.equal(await wait(b.peer), layout.stateAnswered);
    assert.notEqual(kit.waitEvent(b.resources.slots[1].resultReady, 0), WAIT_OBJECT_0, 'the wait consumed the event');
  }
  b.peer.close();
});

test('the async-inject event, both ways', () => {
  const b = peerWithResources();
  b.peer.signalAsyncInject();
  assert.equal(kit.waitEvent(b.resources.asyncInject, 0), WAIT_OBJECT_0);
  assert.equal(b.peer.waitAsyncInject(0), false);
  assert.equal(b.peer.waitAsyncInject(30), false);
  kit.setEvent(b.resources.asyncInject);
  assert.equal(b.peer.waitAsyncInject(WAIT_MS), true);
  assert.equal(b.peer.waitAsyncInject(0), false, 'the wait consumed it');
  b.peer.close();
});

test('readRegion and writeRegion reach the same bytes as the buffer', () => {
  const b = peerWithResources({ mappingSize: 4096 });
  b.peer.writeRegion(b.peer.packetOffset(0), Buffer.from('by copy'));
  assert.equal(Buffer.from(b.view.subarray(b.peer.packetOffset(0), b.peer.packetOffset(0) + 7)).toString(), 'by copy');
  const back = Buffer.alloc(7);
  b.peer.readRegion(b.peer.packetOffset(0), back);
  assert.equal(back.toString(), 'by copy');
  assert.throws(() => b.peer.readRegion(4090, Buffer.alloc(7)), {
    name: 'RangeError',
    message: 'readRegion: offset 4090 and length 7 lie outside the 4096 mapped bytes',
  });
  b.peer.close();
});

// Each case: what the call is, and the error it throws (after `arrange`).
const errorCases = [
  ...[
    'publish',
    'announce',
    'waitResult',
    'result',
    'packetOffset',
    'resultOffset',
    'resultLength',
    'slotState',
  ].flatMap((name) => [
    {
      name: `${name}('0')`,
      call: (p) => p[name]('0', 10),
      error: { name: 'TypeError', message: new RegExp(`^${name} requires a slot index`) },
    },
    {
      name: `${name}(2)`,
      call: (p) => p[name](2, 10),
      error: { name: 'RangeError', message: 'slot index out of range' },
    },
    {
      name: `${name}(-1)`,
      call: (p) => p[name](-1, 10),
      error: { name: 'RangeError', message: 'slot index out of range' },
    },
  ]),
  {
    name: 'publish without a length',
    call: (p) => p.publish(0),
    error: { name: 'TypeError', message: 'publish requires a slot index and a packet length' },
  },
  {
    name: 'publish a negative length',
    call: (p) => p.publish(0, -1),
    error: { name: 'RangeError', message: 'publish: a packet of -1 bytes does not fit slot 0 (at most 196608)' },
  },
  {
    name: 'publish a fractional length',
    call: (p) => p.publish(1, 1.5),
    error: { name: 'RangeError', message: 'publish: a packet of 1.5 bytes does not fit slot 1 (at most 196608)' },
  },
  {
    name: 'publish more than the packet area',
    call: (p) => p.publish(0, 196609),
    error: { name: 'RangeError', message: 'publish: a packet of 196609 bytes does not fit slot 0 (at most 196608)' },
  },
  {
    name: 'publish into a slot awaiting its result',
    arrange: (p) => p.publish(1, 0),
    call: (p) => p.publish(1, 0),
    error: { name: 'Error', message: 'slot 1 is not free: the result of its last packet has not been taken' },
  },
  {
    name: 'announce a slot awaiting its result',
    arrange: (p) => p.publish(0, 0),
    call: (p) => p.announce(0),
    error: { name: 'Error', message: 'slot 0 is not free: the result of its last packet has not been taken' },
  },
  {
    name: 'publish into a slot someone else made ready',
    arrange: (p, b) => (b.view[slotOffset(0) + layout.slotStateOffset] = layout.stateReady),
    call: (p) => p.publish(0, 0),
    error: { name: 'Error', message: 'slot 0 is not free: it holds a packet nobody has claimed' },
  },
  {
    name: 'waitResult without a time-out',
    call: (p) => p.waitResult(0),
    error: { name: 'TypeError', message: 'waitResult requires a slot index and a timeout in milliseconds' },
  },
  {
    name: 'waitResult with a NaN time-out',
    call: (p) => p.waitResult(0, NaN),
    error: { name: 'TypeError', message: 'waitResult requires a slot index and a timeout in milliseconds' },
  },
  {
    name: 'waitResult with a string spin',
    arrange: (p) => p.publish(0, 0),
    call: (p) => p.waitResult(0, 0, '5'),
    error: { name: 'TypeError', message: 'spinMicroseconds must be a number' },
  },
  {
    name: 'waitResult on a slot with nothing published',
    call: (p) => p.waitResult(0, 0),
    error: { name: 'Error', message: 'slot 0 has no published packet awaiting its result' },
  },
  {
    name: 'result on a slot with nothing published',
    call: (p) => p.result(1),
    error: { name: 'Error', message: 'slot 1 has no published packet awaiting its result' },
  },
  {
    name: 'result with a string time-out',
    arrange: (p) => p.publish(0, 0),
    call: (p) => p.result(0, '10'),
    error: { name: 'TypeError', message: 'result requires a slot index and an optional timeout in milliseconds' },
  },
  {
    name: 'waitResult while result() waits',
    arrange: (p) => {
      p.publish(0, 0);
      p.result(0).catch(() => {});
    },
    call: (p) => p.waitResult(0, 0),
    error: { name: 'Error', message: 'slot 0 already has a result() pending' },
  },
  {
    name: 'a second result()',
    arrange: (p) => {
      p.publish(1, 0);
      p.result(1).catch(() => {});
    },
    call: (p) => p.result(1),
    error: { name: 'Error', message: 'slot 1 already has a result() pending' },
  },
  {
    name: 'waitAsyncInject without a time-out',
    call: (p) => p.waitAsyncInject(),
    error: { name: 'TypeError', message: 'waitAsyncInject requires a timeout in milliseconds' },
  },
  // A view whose elements Node-API cannot size (Node 24 has Float16Array) is refused, not copied as nothing.
  ...(typeof globalThis.Float16Array === 'function'
    ? ['readRegion', 'writeRegion'].map((name) => ({
        name: `${name} with a Float16Array`,
        call: (p) => p[name](0, new globalThis.Float16Array(2)),
        error: { name: 'TypeError', message: `${name} requires an offset and a TypedArray, DataView or Buffer` },
      }))
    : []),
];

test('every wrong call throws its own error', async (t) => {
  for (const c of errorCases) {
    await t.test(c.name, () => {
      const b = peerWithResources();
      if (c.arrange) c.arrange(b.peer, b);
      assert.throws(() => c.call(b.peer), c.error);
      b.peer.close();
    });
  }
});

test('a slot whose header lies beyond the mapping cannot be published into', () => {
  const b = peerWithResources({ mappingSize: 4096 });
  assert.throws(() => b.peer.publish(1, 0), {
    name: 'RangeError',
    message: 'slot 1 lies outside the 4096 mapped bytes',
  });
  assert.throws(() => b.peer.announce(1), { name: 'RangeError', message: 'slot 1 lies outside the 4096 mapped bytes' });
  assert.equal(b.peer.slotState(1), 0);
  // Slot 0's packet area ends where the mapping does.
  const room = 4096 - bodyOffset(0);
  assert.throws(() => b.peer.publish(0, room + 1), {
    name: 'RangeError',
    message: `publish: a packet of ${room + 1} bytes does not fit slot 0 (at most ${room})`,
  });
  b.peer.publish(0, room);
  b.peer.close();
});

test(
  'close: idempotent, releases every handle, rejects a pending result(), and every member says so after',
  WATCHDOG,
  async () => {
    const b = peerWithResources();
    const buffer = b.peer.getMappingBuffer();
    b.peer.publish(0, 0);
    const pending = b.peer.result(0);
    b.peer.publish(1, 0);
    b.peer.close();
    await assert.rejects(pending, { name: 'Error', message: 'hot bridge peer is closed' });
    assert.equal(buffer.byteLength, 0, 'buffers handed out are detached');
    for (const handle of b.resources.handles) assert.equal(kit.isHandleOpen(handle), false);
    assert.equal(b.peer.close(), undefined);
    const closed = { name: 'Error', message: 'hot bridge peer is closed' };
    for (const call of [
      (p) => p.getMappingBuffer(),
      (p) => p.publish(0, 0),
      (p) => p.announce(0),
      (p) => p.waitResult(1, 0),
      (p) => p.result(1),
      (p) => p.signalAsyncInject(),
      (p) => p.waitAsyncInject(0),
      (p) => p.resultLength(0),
      (p) => p.slotState(0),
      (p) => p.readRegion(0, Buffer.alloc(1)),
      (p) => p.writeRegion(0, Buffer.alloc(1)),
    ]) {
      assert.throws(() => call(b.peer), closed, String(call));
    }
    // Pure arithmetic still answers.
    assert.equal(b.peer.packetOffset(1), bodyOffset(1));
  },
);

// Linux shows an eventfd's count in /proc, so the test can see the result
// thread take the event without taking it itself.
const eventCount = (fd) =>
  Number(/eventfd-count:\s*(\w+)/.exec(require('node:fs').readFileSync(`/proc/self/fdinfo/${fd}`, 'utf8'))[1]);

test(
  'close gives a pending result() the answer its thread had already found',
  { skip: isLinux ? false : 'reads /proc', ...WATCHDOG },
  async () => {
    const b = peerWithResources();
    b.peer.publish(0, 0);
    const pending = b.peer.result(0);
    hostAnswers(b, 0, Buffer.from('in time'));
    // Blocking this thread keeps the outcome queued, undelivered, until close.
    const deadline = Date.now() + 30_000;
    const sleeper = new Int32Array(new SharedArrayBuffer(4));
    while (eventCount(b.resources.slots[0].resultReady) !== 0 && Date.now() < deadline) Atomics.wait(sleeper, 0, 0, 5);
    b.peer.close();
    assert.equal(await pending, layout.stateAnswered);
  },
);

test('a pending result() keeps the process alive until it settles; an idle peer does not', WATCHDOG, () => {
  for (const name of ['pending', 'idle']) {
    const result = spawnSync(process.execPath, [fixture('peer_pending_child.js'), name], {
      encoding: 'utf8',
      timeout: 60_000,
    });
    assert.equal(result.status, 0, `${name}: ${result.stderr}`);
    assert.equal(result.stdout, '-1', name);
  }
});

test('fromEnvironment refuses missing or malformed values and takes nothing', () => {
  const full = {
    QHB_MAPPING_HANDLE: '3',
    QHB_MAPPING_SIZE: '4096',
    QHB_ASYNC_INJECT_HANDLE: '4',
    QHB_SLOT0_PACKET_READY_HANDLE: '5',
    QHB_SLOT0_RESULT_READY_HANDLE: '6',
    QHB_SLOT1_PACKET_READY_HANDLE: '7',
    QHB_SLOT1_RESULT_READY_HANDLE: '8',
  };
  for (const [name, change] of [
    ['none set', () => ({})],
    ['one missing', ({ QHB_SLOT1_RESULT_READY_HANDLE, ...rest }) => rest],
    ['one not a number', (env) => ({ ...env, QHB_ASYNC_INJECT_HANDLE: 'four' })],
    ['one zero', (env) => ({ ...env, QHB_MAPPING_SIZE: '0' })],
  ]) {
    const env = { ...process.env };
    for (const key of Object.keys(full)) delete env[key];
    const result = spawnSync(process.execPath, [fixture('peer_from_environment_child.js')], {
      encoding: 'utf8',
      env: { ...env, ...change(full) },
      timeout: 60_000,
    });
    assert.equal(result.status, 0, result.stderr);
    assert.match(
      result.stdout,
      /^HotBridgePeer\.fromEnvironment: QHB_MAPPING_HANDLE, .* must each hold a positive number/,
      name,
    );
  }
});

// Windows: spawnPeer hands the values over through the pipe named in
// QHB_HANDLES_CHANNEL, which the library reads; Linux peers inherit their
// descriptors and the library ignores the variable there.
test("fromEnvironment reads the host's channel where the environment names one", () => {
  const env = {
    ...process.env,
    QHB_HANDLES_CHANNEL: `\\\\.\\pipe\\quorvelle-hot-bridge-none-${process.pid}`,
    QHB_MAPPING_SIZE: '4096',
    QHB_MAPPING_HANDLE: String(NOT_A_HANDLE),
    QHB_ASYNC_INJECT_HANDLE: '4',
    QHB_SLOT0_PACKET_READY_HANDLE: '5',
    QHB_SLOT0_RESULT_READY_HANDLE: '6',
    QHB_SLOT1_PACKET_READY_HANDLE: '7',
    QHB_SLOT1_RESULT_READY_HANDLE: '8',
  };
  const result = spawnSync(process.execPath, [fixture('peer_from_environment_child.js')], {
    encoding: 'utf8',
    env,
    timeout: 60_000,
  });
  assert.equal(result.status, 0, result.stderr);
  if (isWindows) {
    assert.equal(
      result.stdout,
      "HotBridgePeer.fromEnvironment: the handles could not be read from the host's channel (CreateFileA(QHB_HANDLES_CHANNEL))",
    );
  } else {
    assert.match(
      result.stdout,
      /^HotBridgePeer: mappingHandle refused: |^HotBridgePeer: [\w()_]+ failed \(errno=\d+\)$/,
      "the variables' values, checked",
    );
  }
});

test('a collected peer closes its handles', WATCHDOG, async () => {
  const resources = makeBridgeResources();
  (() => {
    const peer = new HotBridgePeer(resources.options());
    peer.publish(0, 0);
  })();
  await collectUntil(() => resources.handles.every((h) => !kit.isHandleOpen(h)), "the collected peer's handles closed");
});

test(
  'a peer nobody references is kept while its result() is pending, and collected once it settled',
  WATCHDOG,
  async () => {
    const resources = makeBridgeResources();
    const host = new Uint8Array(kit.mapView(resources.mapping, resources.mappingSize));
    const answered = (() => {
      const peer = new HotBridgePeer(resources.options());
      peer.publish(0, 0);
      return peer.result(0, WAIT_MS);
    })();
    for (let i = 0; i < 3; i += 1) {
      await new Promise(setImmediate);
      global.gc();
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    assert.ok(
      resources.handles.every((h) => kit.isHandleOpen(h)),
      'the pending result kept its peer open',
    );
    hostAnswers({ resources, view: host }, 0, Buffer.from('kept'));
    assert.equal(await answered, layout.stateAnswered);
    await collectUntil(() => resources.handles.every((h) => !kit.isHandleOpen(h)), "the settled peer's handles closed");
  },
);

// A worker of fixtures/peer_worker.js over `resources`.
const startWorker = (resources, data) =>
  startWorkerOf(fixture('peer_worker.js'), { ...data, options: resources.options() });

test(
  'a worker waiting for its result answers, or ends at worker.terminate() and gives its handles back',
  WATCHDOG,
  async (t) => {
    for (const [mode, timeoutMs] of [
      ['block', Infinity],
      ['block', 60_000],
      ['block', 5],
      ['promise', undefined],
    ]) {
      await t.test(`${mode}${timeoutMs === undefined ? '' : ` ${timeoutMs}`}`, async () => {
        const resources = makeBridgeResources();
        const w = startWorker(resources, { mode, timeoutMs });
        assert.equal(await w.message, 'waiting');
        // First an answer, through the worker's own waits.
        const answered = new Promise((resolve) => w.worker.once('message', resolve));
        new Uint8Array(kit.mapView(resources.mapping, layout.regionSize))[slotOffset(0) + layout.slotStateOffset] =
          layout.stateAnswered;
        kit.setEvent(resources.slots[0].resultReady);
        assert.deepEqual(await answered, { state: layout.stateAnswered });
        await w.worker.terminate();
        await w.exited;
        assert.deepEqual(w.errors, []);
        await waitFor(
          () => resources.handles.every((h) => !kit.isHandleOpen(h)),
          "the terminated worker's handles closed",
          30_000,
        );
      });
    }
  },
);

test('worker.terminate() while the worker waits, synchronously or on a promise', WATCHDOG, async (t) => {
  for (const mode of ['block', 'promise']) {
    await t.test(mode, async () => {
      const resources = makeBridgeResources();
      const w = startWorker(resources, { mode });
      assert.equal(await w.message, 'waiting');
      await new Promise((resolve) => setTimeout(resolve, 50));
      await w.worker.terminate();
      await w.exited;
      assert.deepEqual(w.errors, []);
      await waitFor(
        () => resources.handles.every((h) => !kit.isHandleOpen(h)),
        "the terminated worker's handles closed",
        30_000,
      );
    });
  }
});

test('process.exit() while a peer waits ends the process with its code', WATCHDOG, () => {
  for (const how of ['worker', 'promise']) {
    const result = spawnSync(process.execPath, [fixture('peer_exit_child.js'), how], {
      encoding: 'utf8',
      timeout: 60_000,
    });
    assert.equal(result.error, undefined, how);
    assert.equal(result.signal, null, `${how}: ${result.stderr}`);
    assert.equal(result.status, 7, `${how}: ${result.stderr}`);
  }
});
