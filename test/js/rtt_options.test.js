'use strict';
// RttSession construction: which options are refused with which error, which
// are taken (and what they give), and the surface of a fresh session.
const test = require('node:test');
const assert = require('node:assert/strict');
const { inspect } = require('node:util');
const { setTimeout: delay } = require('node:timers/promises');
const { addon, kit, isLinux, icmpSkip } = require('./support/helpers');
const { snapshot } = require('./support/rtt_helpers');

const { RttSession } = addon;
const loopback = '127.0.0.1';

function assertRaises(options, kind, message, label) {
  assert.throws(
    () => (options === undefined ? new RttSession() : new RttSession(options)),
    (error) => {
      assert.equal(error.constructor, kind, label);
      assert.equal(error.message, message, label);
      assert.equal(Object.hasOwn(error, 'code'), false, label);
      return true;
    },
    label,
  );
}

test('construction refuses bad options with the kind and message of each', () => {
  const required = 'RttSession: options object required';
  const addr = 'RttSession: remoteAddr required';
  const literal = 'RttSession: remoteAddr is not a valid IPv4 literal';
  const port = "RttSession: method='estats' requires remotePort";
  const cases = [
    [undefined, required],
    [null, required],
    ['127.0.0.1', required],
    [42, required],
    [{}, addr],
    [{ remoteAddr: 2130706433 }, addr],
    [{ remoteAddr: null }, addr],
    [{ remoteAddr: '' }, literal],
    [{ remoteAddr: 'localhost' }, literal],
    [{ remoteAddr: '::1' }, literal],
    [{ remoteAddr: '1.2.3.256' }, literal],
    [{ remoteAddr: '127.0.0.1\0junk' }, literal],
    // The address is checked before the method's need of a port.
    [{ remoteAddr: 'nowhere', method: 'estats' }, literal],
    [{ remoteAddr: loopback, method: 'estats' }, port],
    [{ remoteAddr: loopback, method: 'estats', remotePort: '443' }, port],
    [{ remoteAddr: loopback, method: 'estats', remotePort: null }, port],
    [{ remoteAddr: loopback, method: 'estats', remotePort: 443n }, port],
    [{ remoteAddr: loopback, method: 'estats', remotePort: 0 }, port],
    [{ remoteAddr: loopback, method: 'estats', remotePort: 65536 }, port],
    [{ remoteAddr: loopback, method: 'estats', remotePort: 2 ** 32 }, port],
    [{ remoteAddr: loopback, method: 'estats', remotePort: NaN }, port],
    [{ remoteAddr: loopback, method: 'estats', remotePort: Infinity }, port],
  ];
  for (const [options, message] of cases) {
    assertRaises(options, TypeError, message, inspect(options));
  }
  // Functions count as objects; this one has no remoteAddr.
  assertRaises(() => {}, TypeError, addr, 'a function');
});

// The handles held at a quiet moment: a sampling thread holds some for the
// duration of a connection search, and this sees past those.
async function quietHandleCount() {
  let fewest = Infinity;
  for (let i = 0; i < 15; ++i) {
    fewest = Math.min(fewest, kit.openHandleCount());
    await delay(10);
  }
  return fewest;
}

// How many handles the sessions made from `optionsList` hold while they run.
async function handlesHeldBy(optionsList) {
  const before = await quietHandleCount();
  const sessions = optionsList.map((options) => new RttSession(options));
  const during = await quietHandleCount();
  for (const session of sessions) session.stop();
  assert.equal(await quietHandleCount(), before, 'stop releases everything');
  return during - before;
}

test('construction takes the options that pass, as their types and values say', { skip: icmpSkip }, async () => {
  const estats = { remoteAddr: loopback, method: 'estats', remotePort: 443 };
  const withoutIcmpHandle = [
    // Ports keep the low 16 bits of ToUint32: all non-zero here.
    { ...estats, remotePort: 65536 + 443 },
    { ...estats, remotePort: -1 },
    { ...estats, remotePort: 443.9 },
    { ...estats, remotePort: 2 ** 32 + 1 },
    // Keys found along the prototype chain count.
    Object.create(estats),
    { remoteAddr: '255.255.255.255', method: 'estats', remotePort: 1 },
  ];
  const withIcmpHandle = [
    { remoteAddr: loopback, method: 'icmp' },
    { remoteAddr: loopback, method: 'icmp', remotePort: 443 },
    { remoteAddr: loopback },
    { remoteAddr: loopback, method: 'auto' },
    // Method names are exact; anything else, also of another type, is auto,
    // which needs no port.
    { remoteAddr: loopback, method: 'ESTATS' },
    { remoteAddr: loopback, method: 'Icmp' },
    { remoteAddr: loopback, method: 1 },
    { remoteAddr: loopback, method: null },
    // Numbers of the wrong type are missing; out-of-range ones are clamped.
    { remoteAddr: loopback, method: 'icmp', pollIntervalMs: '1000', icmpTimeoutMs: '1000' },
    { remoteAddr: loopback, method: 'icmp', pollIntervalMs: -1, icmpTimeoutMs: -1 },
    { remoteAddr: loopback, method: 'icmp', pollIntervalMs: 0, icmpTimeoutMs: 0 },
    { remoteAddr: loopback, method: 'icmp', pollIntervalMs: 2 ** 32, icmpTimeoutMs: 5001 },
  ];
  if (!isLinux) {
    // Windows' IP Helper holds handles of its own for a while after a
    // search, so only descriptors tell an ICMP handle apart.
    for (const options of [...withoutIcmpHandle, ...withIcmpHandle]) new RttSession(options).stop();
    return;
  }
  // A thread holds no descriptor: each session of the second list holds one.
  // Sessions on raw sockets also share four while any runs: the process's
  // two raw sockets, and beside each the eventfd by which a stop wakes its
  // reader.
  assert.equal(await handlesHeldBy(withoutIcmpHandle), 0, inspect(withoutIcmpHandle));
  const shared = (await handlesHeldBy(withIcmpHandle.slice(0, 1))) - 1;
  assert.ok(shared === 0 || shared === 4, `${shared} descriptors shared`);
  assert.equal(await handlesHeldBy(withIcmpHandle), withIcmpHandle.length + shared, inspect(withIcmpHandle));
});

test('an option getter that throws is what new throws, and later keys are not read', () => {
  const thrown = new Error('from the getter');
  const read = [];
  const options = {
    get remoteAddr() {
      read.push('remoteAddr');
      throw thrown;
    },
    get method() {
      read.push('method');
      return 'icmp';
    },
  };
  assert.throws(
    () => new RttSession(options),
    (error) => error === thrown,
  );
  assert.deepEqual(read, ['remoteAddr']);

  const late = {
    remoteAddr: loopback,
    remotePort: 1,
    get method() {
      throw thrown;
    },
  };
  assert.throws(
    () => new RttSession(late),
    (error) => error === thrown,
  );

  // An invalid address ends construction before the method is looked at.
  read.length = 0;
  const invalid = {
    remoteAddr: 'bad',
    get method() {
      read.push('method');
      throw thrown;
    },
  };
  assertRaises(invalid, TypeError, 'RttSession: remoteAddr is not a valid IPv4 literal', 'invalid first');
  assert.deepEqual(read, []);
});

test('a session is six methods on the prototype and starts with nothing measured', () => {
  const members = ['read', 'stop', 'attempts', 'successes', 'lastError', 'sourceMode'];
  assert.deepEqual(
    Object.getOwnPropertyNames(RttSession.prototype).filter((n) => n !== 'constructor'),
    members,
  );
  assert.deepEqual(Object.keys(RttSession.prototype), []);
  for (const name of members) {
    const descriptor = Object.getOwnPropertyDescriptor(RttSession.prototype, name);
    assert.equal(typeof descriptor.value, 'function', name);
    assert.equal(descriptor.writable || descriptor.enumerable || descriptor.configurable, false, name);
  }
  assert.throws(() => RttSession({ remoteAddr: loopback }), TypeError);

  // Toward a port nobody listens on: the start-up phase finds nothing.
  const session = new RttSession({ remoteAddr: loopback, method: 'estats', remotePort: 9 });
  assert.equal(typeof session.attempts, 'function');
  const fresh = snapshot(session);
  assert.equal(fresh.read, null);
  assert.equal(fresh.successes, 0);
  assert.equal(fresh.attempts, 0);
  assert.equal(fresh.sourceMode, 'none');
  assert.equal(session.stop(), undefined);
  assert.equal(session.stop(), undefined);
  const stopped = snapshot(session);
  assert.equal(stopped.attempts, 0);
  assert.deepEqual(snapshot(session), stopped);
});
