'use strict';
// The test kit stands in for the peer in every hot-bridge test, on Linux and
// on Windows alike; these cases pin down the behaviour those tests rely on.
const test = require('node:test');
const assert = require('node:assert/strict');

const { addon, kit, addonPath, makeBridgeResources } = require('./support/helpers');

const SIGNALLED = 0;
const TIMED_OUT = 258;

test('two views of one mapping share their bytes', () => {
  const mapping = kit.createMapping(65536);
  try {
    const a = new Uint8Array(kit.mapView(mapping, 65536));
    const b = new Uint8Array(kit.mapView(mapping, 65536));
    assert.deepStrictEqual([a[0], a[65535]], [0, 0], 'a new mapping is zero-filled');
    a[0] = 0x5a;
    b[65535] = 0xa5;
    assert.deepStrictEqual([b[0], a[65535]], [0x5a, 0xa5]);
  } finally {
    kit.closeHandle(mapping);
  }
});

test('a read-only mapping handle refuses a writable view with access denied', () => {
  const mapping = kit.createMapping(4096, { readOnly: true });
  try {
    assert.throws(() => kit.mapView(mapping, 4096), { message: 'MapViewOfFile failed (win32=5)' });
  } finally {
    kit.closeHandle(mapping);
  }
});

test('events keep their reset kind', async (t) => {
  const cases = [
    { name: 'auto-reset wakes one wait and clears itself', manualReset: false, afterFirstWait: TIMED_OUT },
    { name: 'manual-reset stays set until reset', manualReset: true, afterFirstWait: SIGNALLED },
  ];
  for (const { name, manualReset, afterFirstWait } of cases) {
    await t.test(name, () => {
      const event = kit.createEvent(manualReset);
      try {
        assert.strictEqual(kit.waitEvent(event, 0), TIMED_OUT, 'a new event is not set');
        assert.strictEqual(kit.setEvent(event), true);
        assert.strictEqual(kit.waitEvent(event, 0), SIGNALLED);
        assert.strictEqual(kit.waitEvent(event, 0), afterFirstWait);
        assert.strictEqual(kit.resetEvent(event), true);
        assert.strictEqual(kit.waitEvent(event, 0), TIMED_OUT);
      } finally {
        kit.closeHandle(event);
      }
    });
  }
});

test('closeHandle closes the handle', () => {
  const event = kit.createEvent(false);
  assert.strictEqual(kit.isHandleOpen(event), true);
  assert.strictEqual(kit.closeHandle(event), true);
  assert.strictEqual(kit.isHandleOpen(event), false);
});

// Under Wine the kit counts from the system's handle list, because Wine's
// GetProcessHandleCount answers 0.
test('openHandleCount follows the handles the process opens and closes', () => {
  const before = kit.openHandleCount();
  assert.ok(before > 0, 'a running node holds handles of its own');
  const events = [kit.createEvent(false), kit.createEvent(true)];
  assert.strictEqual(kit.openHandleCount(), before + 2);
  for (const event of events) kit.closeHandle(event);
  assert.strictEqual(kit.openHandleCount(), before);
});

test('mappedViewCount follows the view a session maps and unmaps', () => {
  const resources = makeBridgeResources();
  const before = kit.mappedViewCount();
  const session = new addon.HotBridgeSession(resources.options());
  assert.strictEqual(kit.mappedViewCount(), before + 1);
  session.close();
  assert.strictEqual(kit.mappedViewCount(), before);
});

test('the add-on declares Node-API version 8', () => {
  assert.strictEqual(kit.apiVersionOf(addonPath), 8);
});
