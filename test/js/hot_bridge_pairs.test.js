'use strict';
// The four pairings of a peer and a host: the reference peer (C++, on the
// protocol header) or a HotBridgePeer in a Node.js process (on the C peer
// library), each against a HotBridgeSession and a HotBridgeWaiter. Every
// case runs in every pairing it applies to, through the same commands.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { Worker } = require('node:worker_threads');

const { addon, addonPath, extras, extrasPath, makeBridgeResources, fixture } = require('./support/helpers');
const {
  layout,
  readPacket,
  writeResult,
  answerEcho,
  startPeer,
  startWatching,
  WAIT_OBJECT_0,
  WAIT_TIMEOUT,
} = require('./support/peer');

const WATCHDOG = { timeout: 120_000 };
const WAIT_MS = 20_000;

// A host on this thread. ready(slot, times) resolves once the host has seen
// the slot ready that many times without claiming it.
function mainHost(kind, resources) {
  const host = { onSlotReady: null };
  if (kind !== 'waiter') {
    const Session = kind === 'session' ? addon.HotBridgeSession : extras.HotBridgeLoopSession;
    const session = new Session(resources.options());
    const log = startWatching(session, { onSlotReady: (slot) => host.onSlotReady && host.onSlotReady(slot) });
    Object.assign(host, {
      bridge: session,
      ready: (slot, times = 1) => log.until((l) => l.notices.filter((n) => n.slot === slot).length >= times),
    });
  } else {
    const waiter = new extras.HotBridgeWaiter(resources.options());
    Object.assign(host, {
      bridge: waiter,
      // waitSlot claims nothing: a slot stays ready, and is answered again.
      ready: async (slot, times = 1) => {
        for (let seen = 0, tries = 0; seen < times; tries++) {
          assert.ok(tries < 100, `slot ${slot} seen ${seen} times`);
          if (waiter.waitSlot(WAIT_MS) === slot) seen++;
        }
      },
    });
  }
  host.view = new Uint8Array(host.bridge.getMappingBuffer());
  host.answer = (slot, text) => {
    writeResult(host.view, slot, Buffer.from(text));
    host.bridge.signalResult(slot);
  };
  return host;
}

// Answers `count` echo packets: the session on this thread, the waiter in a
// worker thread (fixtures/waiter_worker.js), as each is meant to be used.
function echoHost(kind, resources, count) {
  if (kind === 'waiter') {
    const worker = new Worker(fixture('waiter_worker.js'), {
      workerData: { mode: 'echo', count, options: resources.options() },
    });
    const done = new Promise((resolve, reject) => {
      worker.once('error', reject);
      worker.once('exit', resolve);
    });
    return { done: async () => assert.equal(await done, 0) };
  }
  const host = mainHost(kind, resources);
  host.onSlotReady = (slot) => {
    if (!host.bridge.claimSlot(slot)) return;
    answerEcho(host.view, slot);
    host.bridge.signalResult(slot);
  };
  return { done: async () => host.bridge.close() };
}

// A session in a worker that ends while the slot it was told of is unclaimed.
const DROPPING_WORKER = `
  const { parentPort, workerData } = require('node:worker_threads');
  const session = new (require(workerData.modulePath)[workerData.className])(workerData.options);
  session.start((slot) => parentPort.postMessage(slot), () => {});
`;
const sessionClass = {
  session: { modulePath: addonPath, className: 'HotBridgeSession' },
  loop: { modulePath: extrasPath, className: 'HotBridgeLoopSession' },
};

const cases = [
  {
    name: 'both slots at once: each packet claimed once, each answer read from its result area',
    async run({ peer, host }) {
      await peer.publish(0, Buffer.from('zero'));
      await peer.publish(1, Buffer.from('one'));
      await host.ready(0);
      await host.ready(1);
      for (const [slot, packet] of [
        [0, 'zero'],
        [1, 'one'],
      ]) {
        assert.equal(host.bridge.claimSlot(slot), true);
        assert.equal(host.bridge.claimSlot(slot), false, 'claimed once');
        assert.equal(readPacket(host.view, slot).toString(), packet);
      }
      host.answer(1, 'answer one');
      host.answer(0, 'answer zero!');
      for (const [slot, answer] of [
        [0, 'answer zero!'],
        [1, 'answer one'],
      ]) {
        const r = await peer.waitResult(slot, WAIT_MS);
        assert.deepEqual(
          { wait: r.wait, state: r.state, dropped: r.dropped, result: r.result.toString() },
          { wait: WAIT_OBJECT_0, state: layout.stateAnswered, dropped: false, result: answer },
        );
      }
    },
  },
  {
    name: 'an unclaimed slot is told of again and again, and answered once claimed',
    async run({ peer, host }) {
      await peer.publish(1, Buffer.from('again'));
      await host.ready(1, 3);
      assert.equal(host.bridge.claimSlot(1), true);
      host.answer(1, 'at last');
      const r = await peer.waitResult(1, WAIT_MS);
      assert.equal(r.result.toString(), 'at last');
    },
  },
  {
    name: 'an answer the peer stopped waiting for is there at its next wait',
    async run({ peer, host }) {
      await peer.publish(0, Buffer.from('late'));
      await host.ready(0);
      assert.equal(host.bridge.claimSlot(0), true);
      assert.equal((await peer.waitResult(0, 50)).wait, WAIT_TIMEOUT);
      host.answer(0, 'late, but here');
      const r = await peer.waitResult(0, WAIT_MS);
      assert.deepEqual([r.wait, r.state, r.result.toString()], [WAIT_OBJECT_0, layout.stateAnswered, 'late, but here']);
    },
  },
  {
    name: "the host's signalAsyncInject reaches the peer",
    async run({ peer, host }) {
      const injected = peer.injectWait(WAIT_MS);
      host.bridge.signalAsyncInject();
      assert.equal((await injected).wait, WAIT_OBJECT_0);
      assert.equal((await peer.injectWait(0)).wait, WAIT_TIMEOUT, 'once');
    },
  },
  {
    name: 'echo runs through both slots with frames as large as the packet area',
    noHost: true,
    async run({ peer, resources, hostKind }) {
      const count = 40;
      const host = echoHost(hostKind, resources, count);
      const run = await peer.echo({ count, slots: 'both', bytes: layout.resultOffset, timeoutMs: WAIT_MS });
      assert.deepEqual(
        { ok: run.ok, mismatches: run.mismatches, drops: run.drops, timeouts: run.timeouts },
        { ok: count, mismatches: 0, drops: 0, timeouts: 0 },
      );
      await host.done();
    },
  },
  {
    name: 'a packet the host drops as its environment ends comes back dropped',
    hosts: ['session', 'loop'],
    noHost: true,
    async run({ peer, resources, hostKind }) {
      const worker = new Worker(DROPPING_WORKER, {
        eval: true,
        workerData: { ...sessionClass[hostKind], options: resources.options() },
      });
      const told = new Promise((resolve) => worker.once('message', resolve));
      await peer.publish(0, Buffer.from('dropped'));
      assert.equal(await told, 0);
      await worker.terminate();
      const r = await peer.waitResult(0, WAIT_MS);
      assert.deepEqual([r.wait, r.state, r.dropped], [WAIT_OBJECT_0, layout.stateDropped, true]);
    },
  },
];

for (const peerKind of ['C++ reference peer', 'HotBridgePeer']) {
  for (const hostKind of ['session', 'loop', 'waiter']) {
    test(`${peerKind} with a ${hostKind}`, WATCHDOG, async (t) => {
      for (const c of cases) {
        const skip = c.hosts && !c.hosts.includes(hostKind) ? `a ${hostKind} never drops a packet` : false;
        await t.test(c.name, { skip }, async () => {
          const resources = makeBridgeResources();
          const peer = await startPeer(resources, { js: peerKind === 'HotBridgePeer' });
          const host = c.noHost ? null : mainHost(hostKind, resources);
          try {
            await c.run({ peer, host, resources, hostKind });
          } finally {
            if (host) host.bridge.close();
            await peer.stop();
          }
        });
      }
    });
  }
}

test('the JavaScript peer sees the layout the reference peer was built with', WATCHDOG, async () => {
  const resources = makeBridgeResources();
  const reference = await startPeer(resources);
  const js = await startPeer(resources, { js: true });
  try {
    assert.deepEqual(await js.layout(), await reference.layout());
  } finally {
    await reference.stop();
    await js.stop();
    resources.closeAll();
  }
});
