'use strict';
// The names the package gives the add-on's numbers are the platform's own:
// each lastError() name is the Win32 or IP status constant of the same name
// in the Linux layer's headers, and each onStatus name the Node-API status
// (or wait result) it stands for, read from the headers the build uses. The
// extras module's native errors carry their `code` (a failed system call
// its number too); the add-on's carry nothing but their message.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { root, addon, extras, isWindows } = require('./support/helpers');
const { slotOffset, layout } = require('./support/peer');
const native = require('../../lib/native');
const { statusCodes, rttErrorCodes, describeStatus, describeRttError } = require('../../lib/codes');
const { codes } = require('../../lib/errors');

// NAME = value of every `constexpr <type> NAME = value;` in the files.
function constants(...files) {
  const found = {};
  for (const file of files) {
    const text = fs.readFileSync(path.join(root, file), 'utf8');
    for (const [, name, value] of text.matchAll(/constexpr\s+\w+\s+(\w+)\s*=\s*(0x[0-9A-Fa-f]+|\d+)u?\s*;/g)) {
      found[name] = Number(value);
    }
  }
  return found;
}

// The Node-API headers the build took: the folder a lane gave CMake (the
// oldest-systems root has no node_modules), else the npm package's.
function napiHeaders() {
  const cache = path.join(native.buildDir(process.env.QHB_BUILD_DIR), 'CMakeCache.txt');
  const given = fs.existsSync(cache) && /^NODE_API_HEADERS_DIR:\w+=(.+)$/m.exec(fs.readFileSync(cache, 'utf8'));
  return given ? given[1] : require('node-api-headers').include_dir;
}

// napi_status's members, numbered in order from napi_ok = 0.
function napiStatuses() {
  const header = path.join(napiHeaders(), 'js_native_api_types.h');
  const text = fs.readFileSync(header, 'utf8');
  const block = text.slice(text.indexOf('typedef enum'), text.indexOf('} napi_status;'));
  const names = [...block.slice(block.lastIndexOf('{')).matchAll(/\b(napi_\w+)\s*,?/g)].map((m) => m[1]);
  return Object.fromEntries(names.map((name, i) => [name, i]));
}

test('each lastError() name is the platform constant of that name, and each meaning one line', () => {
  const platform = constants('src/platform/posix/win32.h', 'src/platform/posix/iphlpapi.h');
  for (const [name, value] of Object.entries(rttErrorCodes)) {
    const constant = name === 'SUCCESS' ? 'ERROR_SUCCESS' : name.startsWith('IP_') ? name : `ERROR_${name}`;
    assert.strictEqual(value, platform[constant], `${name} is ${constant}`);
    const { name: described, meaning } = describeRttError(value);
    assert.strictEqual(described, name);
    assert.match(meaning, /^[^\n]+$/);
  }
  assert.strictEqual(describeRttError(123456).name, null);
});

test('each onStatus name is the Node-API status or wait result it stands for', () => {
  const napi = napiStatuses();
  const platform = constants('src/platform/posix/win32.h');
  assert.strictEqual(napi.napi_ok, 0);
  assert.strictEqual(statusCodes.QUEUE_FULL, napi.napi_queue_full);
  assert.strictEqual(statusCodes.CLOSING, napi.napi_closing);
  assert.strictEqual(statusCodes.WAIT_FAILED, platform.WAIT_FAILED);
  for (const [name, value] of Object.entries(statusCodes)) assert.strictEqual(describeStatus(value).name, name);
  // Any other status ended the watcher too.
  assert.deepStrictEqual(describeStatus(napi.napi_generic_failure).name, null);
  assert.match(describeStatus(napi.napi_generic_failure).meaning, /^Node-API status 9 /);
});

const { HotBridgeWaiter, HotBridgeLoopSession, HotBridgePeer, createBridgeObjects, createHandOver } = extras;
// A value that is no handle of this process.
const NO_HANDLE = 0x7654320n;
const noCallback = () => {};

// `use(bridge, objects)` on a `Bridge` over a fresh set; all closed after.
function withBridge(Bridge, use) {
  const objects = createBridgeObjects();
  const bridge = new Bridge(objects);
  try {
    return use(bridge, objects);
  } finally {
    bridge.close();
    objects.close();
  }
}

// `use(options)` on a set's handles given up as options; a waiter takes
// them over and closes them after (a construction that failed leaves them
// the caller's).
function withOptions(use) {
  const options = createBridgeObjects().toOptions();
  try {
    return use(options);
  } finally {
    new HotBridgeWaiter(options).close();
  }
}

const closedBridge = (Bridge) => withBridge(Bridge, (bridge) => (bridge.close(), bridge));

// A system error carries the number its message shows, under that name.
const systemError = (message) => (error) => {
  assert.strictEqual(error.code, codes.systemError);
  assert.match(error.message, message);
  const [, name, value] = /\((win32|errno|uv)=(-?\d+)\)$/.exec(error.message);
  assert.strictEqual(error[name], Number(value));
  return true;
};

// Representative calls of each class of the extras module: one at least
// for each code the class raises.
const EXTRAS_CASES = [
  ...[HotBridgeWaiter, HotBridgeLoopSession].flatMap((Bridge) => [
    {
      name: `new ${Bridge.name}()`,
      call: () => new Bridge(),
      error: { name: 'TypeError', code: codes.invalidArgument, message: `${Bridge.name} requires one options object` },
    },
    {
      name: `${Bridge.name}: mappingSize that is no number`,
      call: () => withOptions((options) => new Bridge({ ...options, mappingSize: '4096' })),
      error: { name: 'TypeError', code: codes.invalidArgument },
    },
    {
      name: `${Bridge.name}: a handle another waiter holds`,
      call: () => withBridge(HotBridgeWaiter, (waiter, objects) => new Bridge(objects)),
      error: {
        name: 'Error',
        code: codes.invalidArgument,
        message: 'mappingHandle belongs to another session or waiter',
      },
    },
    {
      name: `${Bridge.name}.claimSlot(2)`,
      call: () => withBridge(Bridge, (bridge) => bridge.claimSlot(2)),
      error: { name: 'RangeError', code: codes.invalidArgument, message: 'slot index out of range' },
    },
    {
      name: `${Bridge.name}: a mapping value that is no handle`,
      call: () => withOptions((options) => new Bridge({ ...options, mappingHandle: NO_HANDLE })),
      error: systemError(/^MapViewOfFile failed \(win32=\d+\)$/),
    },
    {
      name: `${Bridge.name}.getMappingBuffer() once closed`,
      call: () => closedBridge(Bridge).getMappingBuffer(),
      error: { name: 'Error', code: codes.invalidState, message: 'hot bridge mapping is closed' },
    },
  ]),
  {
    name: 'HotBridgeWaiter.readRegion(-1, ...)',
    call: () => withBridge(HotBridgeWaiter, (waiter) => waiter.readRegion(-1, new Uint8Array(1))),
    error: {
      name: 'RangeError',
      code: codes.invalidArgument,
      message: /^readRegion: offset -1 and length 1 lie outside/,
    },
  },
  {
    name: 'HotBridgeWaiter.waitSlot(0) once closed',
    call: () => closedBridge(HotBridgeWaiter).waitSlot(0),
    error: { name: 'Error', code: codes.invalidState, message: 'hot bridge waiter is closed' },
  },
  {
    name: 'HotBridgeLoopSession.start()',
    call: () => withBridge(HotBridgeLoopSession, (session) => session.start()),
    error: {
      name: 'TypeError',
      code: codes.invalidArgument,
      message: 'start requires slot-ready and status callbacks',
    },
  },
  {
    name: 'HotBridgeLoopSession.start twice',
    call: () =>
      withBridge(HotBridgeLoopSession, (session) => {
        session.start(noCallback, noCallback);
        session.start(noCallback, noCallback);
      }),
    error: { name: 'Error', code: codes.invalidState, message: 'hot bridge session already started' },
  },
  {
    name: 'HotBridgeLoopSession.start once closed',
    call: () => closedBridge(HotBridgeLoopSession).start(noCallback, noCallback),
    error: { name: 'Error', code: codes.invalidState, message: 'hot bridge session is closed' },
  },
  {
    name: 'new HotBridgePeer()',
    call: () => new HotBridgePeer(),
    error: { name: 'TypeError', code: codes.invalidArgument, message: 'HotBridgePeer requires one options object' },
  },
  {
    name: 'HotBridgePeer: the mapping given as an event',
    call: () =>
      withOptions((options) => new HotBridgePeer({ ...options, asyncInjectReadyEventHandle: options.mappingHandle })),
    error: {
      name: 'Error',
      code: codes.invalidArgument,
      message: /^HotBridgePeer: asyncInjectReadyEventHandle refused: /,
    },
  },
  {
    name: 'HotBridgePeer.fromEnvironment() in a process no host started',
    call: () => HotBridgePeer.fromEnvironment(),
    error: { name: 'Error', code: codes.invalidArgument, message: /^HotBridgePeer\.fromEnvironment: / },
  },
  {
    name: 'HotBridgePeer.publish(0, -1)',
    call: () => withBridge(HotBridgePeer, (peer) => peer.publish(0, -1)),
    error: { name: 'RangeError', code: codes.invalidArgument, message: /^publish: a packet of -1 bytes does not fit/ },
  },
  {
    name: 'HotBridgePeer.publish of more than the packet area',
    call: () => withBridge(HotBridgePeer, (peer) => peer.publish(0, layout.maxPacketBytes + 1)),
    error: { name: 'RangeError', code: codes.packetTooLong, message: /^publish: a packet of \d+ bytes does not fit/ },
  },
  {
    name: 'HotBridgePeer.resultLength of a host that wrote too long a length',
    call: () =>
      withBridge(HotBridgePeer, (peer) => {
        const data = new DataView(peer.getMappingBuffer());
        data.setUint32(slotOffset(1) + layout.resultLengthOffset, layout.maxResultBytes + 1, true);
        return peer.resultLength(1);
      }),
    error: { name: 'RangeError', code: codes.packetTooLong, message: /^slot 1: the result length \d+ is above/ },
  },
  {
    name: 'HotBridgePeer.waitResult of a slot with nothing published',
    call: () => withBridge(HotBridgePeer, (peer) => peer.waitResult(0, 0)),
    error: { name: 'Error', code: codes.invalidState, message: 'slot 0 has no published packet awaiting its result' },
  },
  {
    name: 'HotBridgePeer.slotState once closed',
    call: () => closedBridge(HotBridgePeer).slotState(0),
    error: { name: 'Error', code: codes.invalidState, message: 'hot bridge peer is closed' },
  },
  {
    name: 'createBridgeObjects({ mappingSize: 0 })',
    call: () => createBridgeObjects({ mappingSize: 0 }),
    error: {
      name: 'RangeError',
      code: codes.invalidArgument,
      message: 'mappingSize must be an integer from 1 to 4294967295',
    },
  },
  {
    name: "toOptions on what createBridgeObjects didn't make",
    call: () => createBridgeObjects().toOptions.call({}),
    error: { name: 'TypeError', code: codes.invalidArgument, message: /^toOptions must be called on the objects/ },
  },
  {
    name: 'toOptions of a set a waiter took over',
    call: () => withBridge(HotBridgeWaiter, (waiter, objects) => objects.toOptions()),
    error: { name: 'Error', code: codes.invalidState, message: 'mappingHandle no longer belongs to these objects' },
  },
  {
    name: 'a handle of a closed set',
    call: () => {
      const objects = createBridgeObjects();
      objects.close();
      return objects.mappingHandle;
    },
    error: { name: 'Error', code: codes.invalidState, message: 'mappingHandle is closed' },
  },
  ...(isWindows
    ? [
        {
          name: 'createHandOver()',
          call: () => createHandOver(),
          error: { name: 'TypeError', code: codes.invalidArgument, message: /^createHandOver requires/ },
        },
        {
          name: 'createHandOver with a name that is no pipe name',
          call: () => withBridge(HotBridgeWaiter, (waiter, objects) => createHandOver(objects, 'no pipe here')),
          error: systemError(/^spawnPeer: the hand-over could not be prepared \(win32=\d+\)$/),
        },
      ]
    : []),
];

test('the extras module: each kind of error carries its code, and a system error its number', () => {
  for (const { name, call, error } of EXTRAS_CASES) assert.throws(call, error, name);
});

test('the extras module: a result() pending at close is rejected with its code', async () => {
  const objects = createBridgeObjects();
  const peer = new HotBridgePeer(objects);
  peer.publish(0, 1);
  const pending = peer.result(0);
  peer.close();
  objects.close();
  await assert.rejects(pending, { name: 'Error', code: codes.invalidState, message: 'hot bridge peer is closed' });
});

test(
  'the extras module: spawnPeer on Windows, a hand-over closed before send',
  { skip: !isWindows && 'the hand-over is Windows only' },
  () => {
    withBridge(HotBridgeWaiter, (waiter, objects) => {
      const handOver = createHandOver(objects, `\\\\.\\pipe\\qhb-codes-${process.pid}`);
      handOver.close();
      assert.throws(() => handOver.send(process.pid), {
        name: 'Error',
        code: codes.invalidState,
        message: 'the hand-over is closed',
      });
    });
  },
);

// The add-on's errors through the code they share with the extras module:
// each is what it always was, a message and a stack, nothing else.
const ADDON_CASES = [
  { name: 'new HotBridgeSession()', call: () => new addon.HotBridgeSession() },
  { name: 'createSession()', call: () => addon.createSession() },
  {
    name: 'HotBridgeSession: mappingSize that is no number',
    call: () => withOptions((options) => new addon.HotBridgeSession({ ...options, mappingSize: '4096' })),
  },
  {
    name: 'HotBridgeSession: a handle another waiter holds',
    call: () => withBridge(HotBridgeWaiter, (waiter, objects) => new addon.HotBridgeSession(objects)),
  },
  {
    name: 'HotBridgeSession: a mapping value that is no handle',
    call: () => withOptions((options) => new addon.HotBridgeSession({ ...options, mappingHandle: NO_HANDLE })),
  },
  { name: 'HotBridgeSession.claimSlot(2)', call: () => withBridge(addon.HotBridgeSession, (s) => s.claimSlot(2)) },
  { name: 'HotBridgeSession.start()', call: () => withBridge(addon.HotBridgeSession, (s) => s.start()) },
  {
    name: 'HotBridgeSession.getMappingBuffer() once closed',
    call: () => closedBridge(addon.HotBridgeSession).getMappingBuffer(),
  },
  { name: 'new RttSession()', call: () => new addon.RttSession() },
  { name: "RttSession: remoteAddr 'x'", call: () => new addon.RttSession({ remoteAddr: 'x' }) },
];

test("the add-on's errors carry no code and nothing else but their message", () => {
  for (const { name, call } of ADDON_CASES) {
    assert.throws(
      call,
      (error) => {
        assert.ok(error instanceof Error, name);
        assert.deepStrictEqual(Object.getOwnPropertyNames(error).sort(), ['message', 'stack'], name);
        return true;
      },
      name,
    );
  }
});

test('the codes the native errors carry are those lib/errors.js names', () => {
  const text = fs.readFileSync(path.join(root, 'src/napi/errors.cpp'), 'utf8');
  const native = [...text.matchAll(/return "(ERR_QHB_\w+)";/g)].map((m) => m[1]);
  for (const code of native) assert.ok(Object.values(codes).includes(code), `${code} is in errorCodes`);
});
