'use strict';
// What HotBridgeLoopSession adds to the contract the session shares with it
// (hot_bridge_pairs, hot_bridge_lifecycle and teardown run over it too): the
// construction rules, round trips served by a thread's own loop with and
// without the spin, in the main thread and in a worker that ends by itself,
// and no callback once close() has returned.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { setImmediate: turn } = require('node:timers/promises');

const { extras, kit, makeBridgeResources, startWorker, fixture } = require('./support/helpers');
const { layout, slotOffset, answerEcho, startPeer } = require('./support/peer');

require('./support/bridge_construction').describeConstruction('extras', 'HotBridgeLoopSession');

const WATCHDOG = { timeout: 60_000 };
const WAIT_MS = 20_000;
const COUNT = 300;

const where = [
  { name: 'the main thread', inWorker: false },
  { name: 'a worker that ends once it has closed the session', inWorker: true },
];

for (const { name, inWorker } of where) {
  for (const spinMicroseconds of [0, 50]) {
    test(`round trips served by the loop of ${name}, spin ${spinMicroseconds} µs`, WATCHDOG, async () => {
      const resources = makeBridgeResources();
      const peer = await startPeer(resources);
      try {
        let answered;
        let exited = Promise.resolve(0);
        if (inWorker) {
          const w = startWorker(fixture('loop_worker.js'), {
            options: resources.options(),
            count: COUNT,
            spinMicroseconds,
          });
          answered = w.message.then(({ bySlot }) => bySlot);
          exited = w.exited.then((code) => {
            assert.deepEqual(w.errors, []);
            return code;
          });
        } else {
          const session = new extras.HotBridgeLoopSession(resources.options());
          const view = new Uint8Array(session.getMappingBuffer());
          const bySlot = [0, 0];
          answered = new Promise((resolve) => {
            session.start(
              (slot) => {
                if (!session.claimSlot(slot)) return;
                answerEcho(view, slot);
                session.signalResult(slot);
                if (++bySlot[slot] + bySlot[1 - slot] === COUNT) {
                  session.close();
                  resolve(bySlot);
                }
              },
              (code) => assert.fail(`status ${code}`),
              { spinMicroseconds },
            );
          });
        }
        const echo = await peer.echo({ count: COUNT, slots: 'both', bytes: 64, timeoutMs: WAIT_MS });
        assert.deepEqual(
          { ok: echo.ok, mismatches: echo.mismatches, drops: echo.drops, timeouts: echo.timeouts },
          { ok: COUNT, mismatches: 0, drops: 0, timeouts: 0 },
        );
        assert.deepEqual(await answered, [COUNT / 2, COUNT / 2]);
        assert.equal(await exited, 0);
        // The session closed the handles it took over.
        for (const handle of resources.handles) assert.equal(kit.isHandleOpen(handle), false);
      } finally {
        await peer.stop();
      }
    });
  }
}

test('no callback runs once close() has returned, even for a slot ready with its event set', WATCHDOG, async () => {
  const cases = [
    { what: 'closed by the first callback, the other slot ready too', closeIn: 'callback' },
    { what: 'closed from outside while both slots wait to be served', closeIn: 'caller' },
  ];
  for (const { what, closeIn } of cases) {
    const resources = makeBridgeResources();
    const session = new extras.HotBridgeLoopSession(resources.options());
    const view = new Uint8Array(kit.mapView(resources.mapping, layout.regionSize));
    const notices = [];
    const statuses = [];
    session.start(
      (slot) => {
        notices.push(slot);
        if (closeIn === 'callback') session.close();
      },
      (code) => statuses.push(code),
    );
    for (const slot of [0, 1]) {
      view[slotOffset(slot) + layout.slotStateOffset] = layout.stateReady;
      kit.setEvent(resources.slots[slot].packetReady);
    }
    if (closeIn === 'caller') session.close();
    // Turns of the loop, and one sweep's time past the longest wait, in
    // which a callback would have run.
    for (let i = 0; i < 3; i++) await turn();
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.deepEqual(
      { notices: notices.length, statuses },
      { notices: closeIn === 'callback' ? 1 : 0, statuses: [] },
      what,
    );
    // Neither slot was dropped: close() gives a ready packet back to nobody.
    for (const slot of [0, 1]) assert.equal(view[slotOffset(slot) + layout.slotStateOffset], layout.stateReady, what);
    resources.closeAll();
  }
});

test('one packet-ready event for both slots: a signal serves whichever slot is ready', WATCHDOG, async () => {
  const cases = [
    { what: 'slot 1 alone, then slot 0 alone', rounds: [[1], [0]] },
    { what: 'both slots ready under one signal', rounds: [[0, 1]] },
  ];
  for (const { what, rounds } of cases) {
    const resources = makeBridgeResources();
    const options = resources.options();
    const shared = resources.slots[0].packetReady;
    options.slotHandles[1].packetReadyEventHandle = shared;
    const session = new extras.HotBridgeLoopSession(options);
    const view = new Uint8Array(session.getMappingBuffer());
    const notices = [];
    const statuses = [];
    let told = null;
    session.start(
      (slot) => {
        notices.push(slot);
        if (told) told();
      },
      (code) => statuses.push(code),
    );
    for (const slots of rounds) {
      const seen = new Promise((resolve) => {
        told = () => slots.every((slot) => notices.includes(slot)) && resolve();
      });
      for (const slot of slots) view[slotOffset(slot) + layout.slotStateOffset] = layout.stateReady;
      assert.ok(kit.setEvent(shared));
      await seen;
      for (const slot of slots) assert.equal(session.claimSlot(slot), true, `${what}: slot ${slot}`);
      notices.length = 0;
    }
    assert.deepEqual(statuses, [], what);
    session.close();
    // The unused slot 1 packet-ready event stays the caller's.
    kit.closeHandle(resources.slots[1].packetReady);
  }
});
