'use strict';
// The hot bridge end to end with the reference peer in its own process:
// announcements, claims, answers, the re-announcement schedule as seen from
// JavaScript, a full queue, and a peer that misbehaves.
const assert = require('node:assert/strict');
const { test } = require('node:test');

const { addon, kit, makeBridgeResources } = require('./support/helpers');
const {
  layout,
  WAIT_OBJECT_0,
  WAIT_TIMEOUT,
  slotOffset,
  readPacket,
  writeResult,
  startPeer,
  startWatching,
} = require('./support/peer');

// Every test here waits for events from another process or thread; this
// fails it instead of letting it hang.
const WATCHDOG = { timeout: 60_000 };
// How long the peer waits for an answer that must come.
const ANSWER_MS = 20_000;

function packetFor(slot, index) {
  const bytes = Buffer.alloc(16 + ((index * 37) % 200));
  for (let i = 0; i < bytes.length; i++) bytes[i] = (slot * 101 + index * 7 + i) & 0xff;
  return bytes;
}

// What JavaScript answers for a packet: recognisably derived from it.
function resultFor(packet) {
  return Buffer.concat([Buffer.from('ok:'), Buffer.from(packet).reverse()]);
}

// A session over fresh resources, a peer over the same resources, and the
// view through the session's buffer; `close` ends all of it.
async function bridge({ onSlotReady, mappingSize, blocking = false } = {}) {
  const resources = makeBridgeResources(mappingSize === undefined ? {} : { mappingSize });
  const go = blocking ? kit.createEvent(false) : undefined;
  const notify = blocking ? kit.createEvent(false) : undefined;
  const peer = await startPeer(resources, { go, notify });
  const session = new addon.HotBridgeSession(resources.options());
  const view = new Uint8Array(session.getMappingBuffer());
  const log = startWatching(session, { onSlotReady: onSlotReady && ((...args) => onSlotReady(...args)) });
  return {
    resources,
    peer,
    session,
    view,
    log,
    // On the JavaScript thread, from a callback: lets the peer flood and
    // blocks until it is done. The flood was asked for earlier with
    // publishThenFlood, since nothing written from here reaches the peer
    // before JavaScript returns to its event loop.
    blockWhileFlooding() {
      kit.setEvent(go);
      return kit.waitEvent(notify, 50_000);
    },
    // Publishes `packet` in `slot` without its event, then has the peer
    // flood the slot once blockWhileFlooding lets it. The watcher's sweep
    // finds the packet and its notice blocks the JavaScript thread only
    // after the peer has answered the publish and been sent the flood, so
    // neither command waits on a pipe the blocked thread would have to serve.
    async publishThenFlood(slot, packet, count, intervalUs) {
      await peer.publish(slot, packet, { event: false });
      return { flooded: peer.flood(slot, count, intervalUs, { go: true }) };
    },
    async close() {
      session.close();
      await peer.stop();
      for (const handle of [go, notify]) if (handle !== undefined) kit.closeHandle(handle);
    },
  };
}

// Notices of one slot, from a log or from a part of its notices.
const noticesFor = (from, slot) => (Array.isArray(from) ? from : from.notices).filter((notice) => notice.slot === slot);

test('the offsets and states the JavaScript side uses are the native ones', WATCHDOG, async () => {
  const b = await bridge();
  try {
    const { op, ...native } = await b.peer.layout();
    assert.equal(op, 'layout');
    assert.deepEqual(native, { ...layout });
  } finally {
    await b.close();
  }
});

test(
  'round trips through both slots at once: each packet claimed once, each answer read back exactly',
  WATCHDOG,
  async () => {
    const claims = [];
    const b = await bridge({
      // Answer at once, as a real host would.
      onSlotReady(slot) {
        if (!b.session.claimSlot(slot)) return;
        const packet = readPacket(b.view, slot);
        claims.push({ slot, packet, again: b.session.claimSlot(slot) });
        writeResult(b.view, slot, resultFor(packet));
        b.session.signalResult(slot);
      },
    });
    try {
      const rounds = 25;
      for (let round = 0; round < rounds; round++) {
        // Both slots in flight before either answer is read.
        await b.peer.publish(0, packetFor(0, round));
        await b.peer.publish(1, packetFor(1, round));
        for (const slot of [0, 1]) {
          const answer = await b.peer.waitResult(slot, ANSWER_MS);
          assert.equal(answer.wait, WAIT_OBJECT_0, `round ${round} slot ${slot}`);
          assert.equal(answer.state, layout.stateAnswered);
          assert.deepEqual(answer.result, resultFor(packetFor(slot, round)));
        }
      }
      assert.equal(claims.length, 2 * rounds);
      for (const slot of [0, 1]) {
        const mine = claims.filter((claim) => claim.slot === slot);
        assert.deepEqual(
          mine.map((claim) => claim.packet),
          [...Array(rounds).keys()].map((i) => packetFor(slot, i)),
        );
        assert.ok(
          mine.every((claim) => claim.again === false),
          'a second claim of one packet answers false',
        );
      }
      assert.deepEqual(b.log.statuses, []);

      b.session.signalAsyncInject();
      assert.equal((await b.peer.injectWait(ANSWER_MS)).wait, WAIT_OBJECT_0);
    } finally {
      await b.close();
    }
  },
);

test(
  'an unclaimed slot is announced again, each notice with its own age, and no more once claimed',
  WATCHDOG,
  async () => {
    const never = kit.createEvent(false);
    let blocked = false;
    const b = await bridge({
      onSlotReady() {
        if (blocked) return;
        blocked = true;
        // Keep JavaScript away for a while, so that the watcher's repeated
        // notices wait in the queue and their ages differ when they arrive.
        assert.equal(kit.waitEvent(never, 500), WAIT_TIMEOUT);
      },
    });
    try {
      await b.peer.publish(0, packetFor(0, 0));
      const log = await b.log.until((l) => noticesFor(l, 0).length >= 4);
      const ages = noticesFor(log, 0).map((notice) => notice.ageMs);
      assert.ok(
        ages.every((age) => Number.isInteger(age) && age >= 0),
        `ages ${ages}`,
      );
      // The second notice was queued first after the block began, so it is
      // the oldest to arrive; later ones were decided later and arrive younger.
      const queued = ages.slice(1);
      assert.equal(Math.max(...queued), queued[0], `ages ${ages}`);
      assert.ok(queued[0] > queued[queued.length - 1], `ages ${ages}`);

      assert.equal(b.session.claimSlot(0), true);
      // Any notice of slot 0 still to come was queued before the claim, so it
      // arrives before the first notice of slot 1, which is posted after it.
      for (let i = 0; i < 10; i++) {
        const before = noticesFor(b.log, 1).length;
        await b.peer.publish(1, packetFor(1, i));
        await b.log.until((l) => noticesFor(l, 1).length > before);
        assert.equal(b.session.claimSlot(1), true);
        b.session.signalResult(1);
        assert.equal((await b.peer.waitResult(1, ANSWER_MS)).wait, WAIT_OBJECT_0);
      }
      const firstOfSlot1 = b.log.notices.findIndex((notice) => notice.slot === 1);
      assert.deepEqual(noticesFor(b.log.notices.slice(firstOfSlot1), 0), []);
      assert.deepEqual(b.log.statuses, []);
    } finally {
      kit.closeHandle(never);
      await b.close();
    }
  },
);

test('a slot stored ready without its event is found by the sweep', WATCHDOG, async () => {
  const b = await bridge();
  try {
    for (const slot of [1, 0]) {
      await b.peer.publish(slot, packetFor(slot, 9), { event: false });
      await b.log.until((l) => noticesFor(l, slot).length > 0);
      assert.equal(b.session.claimSlot(slot), true);
      assert.deepEqual(readPacket(b.view, slot), packetFor(slot, 9));
      writeResult(b.view, slot, resultFor(packetFor(slot, 9)));
      b.session.signalResult(slot);
      assert.deepEqual((await b.peer.waitResult(slot, ANSWER_MS)).result, resultFor(packetFor(slot, 9)));
    }
  } finally {
    await b.close();
  }
});

test(
  'a new packet with a new generation in a slot that stays ready is announced and claimed as the new one',
  WATCHDOG,
  async () => {
    const b = await bridge();
    try {
      await b.peer.publish(0, packetFor(0, 1), { generation: 100 });
      await b.log.until((l) => noticesFor(l, 0).length > 0);
      // Replaced in place: still ready, no event, only the generation tells.
      await b.peer.publish(0, packetFor(0, 2), { event: false, generation: 101 });
      const seen = b.log.notices.length;
      await b.log.until((l) => noticesFor(l.notices.slice(seen), 0).length > 0);
      assert.equal(b.session.claimSlot(0), true);
      assert.deepEqual(readPacket(b.view, 0), packetFor(0, 2));
    } finally {
      await b.close();
    }
  },
);

test('a packet-ready event on a slot whose state is not 1 announces nothing', WATCHDOG, async () => {
  const b = await bridge();
  try {
    for (const state of [0, 2, 3, 4, 5, 255]) {
      // The slot never holds 1 here, so not even a sweep may announce it.
      await b.peer.setState(0, state);
      await b.peer.setEvent(0);
      // Slot 0's event is handled before slot 1's is set, so a notice of
      // slot 0 would come first.
      const seen = b.log.notices.length;
      await b.peer.publish(1, packetFor(1, state));
      const log = await b.log.until((l) => l.notices.length > seen);
      assert.equal(log.notices[seen].slot, 1, `state ${state}`);
      assert.equal(b.session.claimSlot(0), false, `state ${state}`);
      assert.equal(b.session.claimSlot(1), true);
      b.session.signalResult(1);
      assert.equal((await b.peer.waitResult(1, ANSWER_MS)).wait, WAIT_OBJECT_0);
    }
    assert.deepEqual(noticesFor(b.log, 0), []);
  } finally {
    await b.close();
  }
});

test('a full slot-ready queue reports status 15 and retries; the slot is not dropped', WATCHDOG, async () => {
  let unblocked;
  const b = await bridge({
    blocking: true,
    onSlotReady() {
      // JavaScript stays away until the peer has set the event far more
      // often than the 64 notices the queue holds.
      if (unblocked === undefined) unblocked = b.blockWhileFlooding();
    },
  });
  try {
    const { flooded } = await b.publishThenFlood(0, packetFor(0, 3), 1000, 500);
    // One notice before the block, 64 queued during it, and retries after.
    const log = await b.log.until((l) => l.statuses.length > 0 && l.notices.length > 66);
    assert.equal(unblocked, WAIT_OBJECT_0);
    assert.equal((await flooded).count, 1000);
    assert.ok(
      log.statuses.every((code) => code === 15),
      `statuses ${log.statuses}`,
    );
    assert.ok(log.notices.every((notice) => notice.slot === 0));
    assert.equal(b.view[slotOffset(0) + layout.slotStateOffset], layout.stateReady);
    assert.equal(b.session.claimSlot(0), true);
    writeResult(b.view, 0, resultFor(packetFor(0, 3)));
    b.session.signalResult(0);
    const answer = await b.peer.waitResult(0, ANSWER_MS);
    assert.equal(answer.state, layout.stateAnswered);
    assert.deepEqual(answer.result, resultFor(packetFor(0, 3)));
  } finally {
    await b.close();
  }
});

test(
  'close ends a waiting watcher; notices queued before it still arrive, and find the slots closed',
  WATCHDOG,
  async () => {
    let closedAt = -1;
    let unblocked;
    const b = await bridge({
      blocking: true,
      onSlotReady() {
        if (closedAt >= 0) return;
        // Notices pile up while JavaScript is away; close comes before them.
        unblocked = b.blockWhileFlooding();
        b.session.close();
        closedAt = b.log.notices.length;
      },
    });
    try {
      const { flooded } = await b.publishThenFlood(0, packetFor(0, 4), 25, 4000);
      await b.log.until((l) => closedAt >= 0 && l.notices.length > closedAt);
      assert.equal(unblocked, WAIT_OBJECT_0);
      await flooded;
      assert.equal(b.session.claimSlot(0), false);
      assert.equal(b.session.claimSlot(1), false);
      assert.throws(() => b.session.signalResult(0), { name: 'RangeError', message: 'slot index out of range' });
      assert.throws(
        () =>
          b.session.start(
            () => {},
            () => {},
          ),
        { name: 'Error', message: 'hot bridge session is closed' },
      );
      // Only a queue that filled up during the block may have said so; close
      // itself reports nothing.
      assert.ok(
        b.log.statuses.every((code) => code === 15),
        `statuses ${b.log.statuses}`,
      );
    } finally {
      await b.close();
    }
  },
);

test(
  'a peer that scribbles over the header bytes the host ignores, or dies mid-packet, costs the host nothing',
  WATCHDOG,
  async () => {
    const b = await bridge();
    const answered = [];
    const roundTrip = async (peer, slot, index) => {
      const before = noticesFor(b.log, slot).length;
      await peer.publish(slot, packetFor(slot, index));
      await b.log.until((l) => noticesFor(l, slot).length > before);
      assert.equal(b.session.claimSlot(slot), true);
      writeResult(b.view, slot, resultFor(packetFor(slot, index)));
      b.session.signalResult(slot);
      const answer = await peer.waitResult(slot, ANSWER_MS);
      assert.deepEqual(answer.result, resultFor(packetFor(slot, index)));
      answered.push(slot);
    };
    let second;
    try {
      for (let seed = 1; seed <= 5; seed++) {
        await b.peer.scribble(seed);
        await roundTrip(b.peer, seed % 2, seed);
      }

      const before = noticesFor(b.log, 0).length;
      await b.peer.exitMidPacket(0, packetFor(0, 7));
      assert.equal((await b.peer.exited).code, 3);
      await b.log.until((l) => noticesFor(l, 0).length > before);
      assert.equal(b.session.claimSlot(0), true);
      writeResult(b.view, 0, resultFor(Buffer.from('nobody listens')));
      b.session.signalResult(0);

      // The session's handles are the host's; a new peer takes over.
      second = await startPeer(b.resources);
      // Its wait consumes the answer the dead peer never read.
      await second.waitResult(0, 0);
      await roundTrip(second, 0, 8);
      await roundTrip(second, 1, 9);
      assert.deepEqual(b.log.statuses, []);
    } finally {
      b.session.close();
      if (second) await second.stop();
      await b.peer.stop();
    }
    assert.equal(answered.length, 7);
  },
);

test('slots whose header lies beyond mappingSize are never announced nor claimed', WATCHDOG, async () => {
  const cases = [
    { mappingSize: 160, served: [true, false] },
    { mappingSize: 393471, served: [true, false] },
    { mappingSize: 393472, served: [true, true] },
  ];
  for (const { mappingSize, served } of cases) {
    const resources = makeBridgeResources({ mappingSize, objectSize: layout.regionSize });
    const session = new addon.HotBridgeSession(resources.options());
    // The peer's own view of the whole object.
    const view = new Uint8Array(kit.mapView(resources.mapping, layout.regionSize));
    const log = startWatching(session);
    try {
      for (const slot of [1, 0]) {
        view[slotOffset(slot) + layout.slotStateOffset] = layout.stateReady;
        kit.setEvent(resources.slots[slot].packetReady);
      }
      // Slot 0 stays unclaimed and is announced again, but only by a sweep,
      // which runs once slot 1's event has been handled: a notice of slot 1
      // would come before the second one of slot 0.
      await log.until((l) => noticesFor(l, 0).length >= 2 && (!served[1] || noticesFor(l, 1).length > 0));
      const second = log.notices.indexOf(noticesFor(log, 0)[1]);
      const slot1Notices = noticesFor(log.notices.slice(0, second), 1).length;
      assert.equal(slot1Notices > 0, served[1], `mappingSize ${mappingSize}`);
      assert.equal(session.claimSlot(1), served[1], `mappingSize ${mappingSize}`);
      assert.equal(session.claimSlot(0), true);
    } finally {
      session.close();
    }
  }
});

test('mappingSize 159 serves neither slot', () => {
  const resources = makeBridgeResources({ mappingSize: 159, objectSize: layout.regionSize });
  const session = new addon.HotBridgeSession(resources.options());
  const view = new Uint8Array(kit.mapView(resources.mapping, layout.regionSize));
  view[slotOffset(0) + layout.slotStateOffset] = layout.stateReady;
  view[slotOffset(1) + layout.slotStateOffset] = layout.stateReady;
  assert.equal(session.claimSlot(0), false);
  assert.equal(session.claimSlot(1), false);
  session.close();
});
