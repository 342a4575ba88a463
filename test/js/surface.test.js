'use strict';
// The exported surface: exports and their order, the classes' construct
// path, prototype members and their attributes, the factory; and index.d.ts
// against the package entry as it loads.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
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

// index.d.ts against the package entry: every value the types declare exists
// with that kind, every export the entry has is declared, and each declared
// class has exactly the declared members (prototype methods, symbol-keyed ones
// included, and statics). The entry loads the modules from where a user's
// process would, not from the lane's build, so it is read in a child of its
// own, without the lane's preloaded sanitizer runtime.
const root = path.join(__dirname, '..', '..');

// The declarations as Prettier writes them: top-level `export class|function|
// const NAME`, and inside a class body, members at two spaces of indent.
// Types (interface, type) have no runtime value and are left out.
function declarations(source) {
  const values = {};
  let current = null;
  for (const line of source.split('\n')) {
    const top = /^export (?:declare )?(class|function|const) (\w+)/.exec(line);
    if (top) {
      const [, kind, name] = top;
      values[name] ??= { kind, members: [], statics: [] };
      current = kind === 'class' && !line.trimEnd().endsWith('}') ? values[name] : null;
      continue;
    }
    if (current === null) continue;
    if (line === '}') {
      current = null;
      continue;
    }
    const member = /^ {2}(static )?(?:readonly )?(\w+|\[Symbol\.\w+\])\??[(:<]/.exec(line);
    if (member && member[2] !== 'constructor') {
      const list = member[1] ? current.statics : current.members;
      if (!list.includes(member[2])) list.push(member[2]);
    }
  }
  for (const value of Object.values(values)) {
    value.members.sort();
    value.statics.sort();
  }
  return values;
}

// What the entry exports, in the same shape.
const describeEntry = `
  const entry = require(${JSON.stringify(root)});
  // Node 20's Symbol.dispose is its own symbol, described 'nodejs.dispose'.
  const wellKnown = new Map([[Symbol.dispose, 'Symbol.dispose'], [Symbol.asyncDispose, 'Symbol.asyncDispose']]);
  const name = (key) => (typeof key === 'symbol' ? '[' + (wellKnown.get(key) ?? key.description) + ']' : key);
  const ordinary = ['length', 'name', 'arguments', 'caller', 'prototype'];
  const kinds = { function: 'function', object: 'const' };
  const values = {};
  for (const [key, value] of Object.entries(entry)) {
    // A class is a constructor with methods of its own; a factory has none.
    const isClass = typeof value === 'function' && Object.getOwnPropertyNames(value.prototype ?? {}).length > 1;
    const methods = (object) => Reflect.ownKeys(object)
      .filter((k) => k !== 'constructor' && typeof Object.getOwnPropertyDescriptor(object, k).value === 'function')
      .map(name).sort();
    values[key] = isClass
      ? { kind: 'class', members: methods(value.prototype),
          statics: Reflect.ownKeys(value).filter((k) => !ordinary.includes(k)).map(name).sort() }
      : { kind: kinds[typeof value] ?? typeof value, members: [], statics: [] };
  }
  process.stdout.write(JSON.stringify(values));
`;

test("index.d.ts declares the package entry's exports, and each class's members and statics, as it loads them", () => {
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  const child = spawnSync(process.execPath, ['-e', describeEntry], { env, encoding: 'utf8' });
  assert.strictEqual(child.status, 0, child.stderr);
  const loaded = JSON.parse(child.stdout);
  const declared = declarations(fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8'));
  assert.deepStrictEqual(Object.keys(declared).sort(), Object.keys(loaded).sort());
  for (const name of Object.keys(loaded)) assert.deepStrictEqual(declared[name], loaded[name], name);
});
