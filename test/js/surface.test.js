'use strict';
// The exported surface: exports and their order, the classes' construct
// path, prototype members and their attributes, the factory.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { addon, addonPath, extras, extrasPath, kit, makeBridgeResources } = require('./support/helpers');

const { HotBridgeSession, createSession, RttSession } = addon;

const MEMBERS = {
  HotBridgeSession: ['getMappingBuffer', 'start', 'claimSlot', 'signalResult', 'signalAsyncInject', 'close'],
  RttSession: ['read', 'stop', 'attempts', 'successes', 'lastError', 'sourceMode'],
  // The extras module's classes.
  HotBridgeWaiter: [
    'waitSlot',
    'claimSlot',
    'signalResult',
    'signalAsyncInject',
    'getMappingBuffer',
    'readRegion',
    'writeRegion',
    'close',
  ],
  HotBridgePeer: [
    'getMappingBuffer',
    'readRegion',
    'writeRegion',
    'packetOffset',
    'resultOffset',
    'resultLength',
    'slotState',
    'publish',
    'announce',
    'waitResult',
    'result',
    'signalAsyncInject',
    'waitAsyncInject',
    'close',
  ],
};
// Static members: only the JavaScript peer has any (the package entry adds
// layout to it).
const STATICS = { HotBridgePeer: ['fromEnvironment'] };
const classOf = (name) => addon[name] ?? extras[name];

test('both modules declare Node-API version 8', () => {
  assert.strictEqual(kit.apiVersionOf(addonPath), 8);
  assert.strictEqual(kit.apiVersionOf(extrasPath), 8);
});

test('exports are exactly HotBridgeSession, createSession, RttSession, in that order', () => {
  assert.deepStrictEqual(Object.keys(addon), ['HotBridgeSession', 'createSession', 'RttSession']);
  assert.deepStrictEqual(Reflect.ownKeys(addon), ['HotBridgeSession', 'createSession', 'RttSession']);
});

for (const [name, members] of Object.entries(MEMBERS)) {
  test(`${name}: calling it without new throws and runs no constructor`, () => {
    assert.throws(() => classOf(name)(), {
      name: 'TypeError',
      message: "Class constructors cannot be invoked without 'new'",
    });
    // A constructor would have complained about the missing options first.
    assert.throws(() => classOf(name)({ remoteAddr: '127.0.0.1' }), {
      message: "Class constructors cannot be invoked without 'new'",
    });
  });

  test(`${name}: members are non-enumerable, read-only, non-configurable prototype methods`, () => {
    const proto = classOf(name).prototype;
    assert.deepStrictEqual(Object.keys(proto), []);
    assert.deepStrictEqual(
      Object.getOwnPropertyNames(proto).filter((key) => key !== 'constructor'),
      members,
    );
    for (const member of members) {
      const descriptor = Object.getOwnPropertyDescriptor(proto, member);
      assert.strictEqual(typeof descriptor.value, 'function', member);
      assert.strictEqual(descriptor.writable, false, member);
      assert.strictEqual(descriptor.enumerable, false, member);
      assert.strictEqual(descriptor.configurable, false, member);
      assert.strictEqual(descriptor.get, undefined, member);
      const original = proto[member];
      // This file is strict code: assignment and delete throw.
      assert.throws(() => {
        proto[member] = () => 0;
      }, TypeError);
      assert.strictEqual(
        Reflect.set(proto, member, () => 0),
        false,
      );
      assert.strictEqual(proto[member], original);
      assert.throws(() => delete proto[member], TypeError);
      assert.strictEqual(Reflect.deleteProperty(proto, member), false);
      assert.strictEqual(proto[member], original);
    }
    // Beside its statics, only what every function made from a template has.
    const ordinary = ['length', 'name', 'arguments', 'caller', 'prototype'];
    assert.deepStrictEqual(
      Object.getOwnPropertyNames(classOf(name)).filter((k) => !ordinary.includes(k)),
      STATICS[name] ?? [],
    );
  });
}

test('a member called on a foreign this throws before any native code runs', () => {
  for (const self of [{}, Object.create(HotBridgeSession.prototype), null]) {
    assert.throws(() => HotBridgeSession.prototype.close.call(self), TypeError);
    assert.throws(() => HotBridgeSession.prototype.getMappingBuffer.call(self), TypeError);
    assert.throws(() => RttSession.prototype.read.call(self), TypeError);
  }
});

test('createSession: unnamed, constructs through HotBridgeSession with only its first argument', () => {
  assert.strictEqual(createSession.name, '');
  assert.throws(() => createSession(), {
    name: 'TypeError',
    message: 'HotBridgeSession requires one options object',
  });
  const resources = makeBridgeResources();
  const options = resources.options();
  assert.throws(() => new HotBridgeSession(options, 'extra'), {
    name: 'TypeError',
    message: 'HotBridgeSession requires one options object',
  });
  const session = createSession(options, 'extra');
  assert.ok(session instanceof HotBridgeSession);
  session.close();
});

test("createSession propagates the constructor's exception unchanged", () => {
  const thrown = new Error('from the getter');
  assert.throws(
    () =>
      createSession({
        get mappingSize() {
          throw thrown;
        },
      }),
    (error) => error === thrown,
  );
});

test('the module works in the main thread and in several workers at once', async () => {
  const script = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { addon, makeBridgeResources } = require(workerData.helpers);
    const sessions = [];
    for (let i = 0; i < 3; i++) {
      const resources = makeBridgeResources({ mappingSize: 4096 });
      sessions.push(addon.createSession(resources.options()));
    }
    const ok = sessions.every((s) => s instanceof addon.HotBridgeSession && s.getMappingBuffer().byteLength === 4096);
    for (const s of sessions) s.close();
    parentPort.postMessage(ok);
  `;
  const helpers = require.resolve('./support/helpers');
  const runs = [0, 1, 2].map(
    () =>
      new Promise((resolve, reject) => {
        const worker = new Worker(script, { eval: true, workerData: { helpers } });
        let result;
        worker.on('message', (ok) => (result = ok));
        worker.on('error', reject);
        worker.on('exit', (code) => (code === 0 ? resolve(result) : reject(new Error(`worker exited ${code}`))));
      }),
  );
  // The main thread keeps constructing while the workers run and after they end.
  const resources = makeBridgeResources({ mappingSize: 4096 });
  const mine = createSession(resources.options());
  assert.deepStrictEqual(await Promise.all(runs), [true, true, true]);
  const again = makeBridgeResources({ mappingSize: 4096 });
  const second = createSession(again.options());
  assert.ok(second instanceof HotBridgeSession);
  mine.close();
  second.close();
});
