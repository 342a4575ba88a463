'use strict';
// start, claimSlot and signalResult: their errors, the watcher's life from
// start to close or to its own end, what keeps a process alive, and a
// session whose worker is terminated under it; each for the add-on's
// HotBridgeSession and, where it applies, for the extras module's
// HotBridgeLoopSession, which its thread's event loop serves.
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');
const { Worker } = require('node:worker_threads');

const {
  addon,
  addonPath,
  extras,
  extrasPath,
  kit,
  makeBridgeResources,
  releaseDir,
  fixture,
  isLinux,
} = require('./support/helpers');
const kitPath = path.join(releaseDir, 'qhb_test_kit.node');
const { layout, WAIT_OBJECT_0, WAIT_TIMEOUT, slotOffset, startPeer, startWatching } = require('./support/peer');

const WATCHDOG = { timeout: 60_000 };
const noop = () => {};

const kinds = {
  session: { Session: addon.HotBridgeSession, modulePath: addonPath, className: 'HotBridgeSession' },
  loop: { Session: extras.HotBridgeLoopSession, modulePath: extrasPath, className: 'HotBridgeLoopSession' },
};

function openSession(options = {}, kind = 'session') {
  const resources = makeBridgeResources(options);
  return { resources, session: new kinds[kind].Session(resources.options()) };
}

test('start takes exactly two functions; a refused start leaves the session unstarted', WATCHDOG, async () => {
  const { session } = openSession();
  const cases = [[], [noop], [noop, noop, noop], [noop, 1], ['f', noop], [null, noop], [noop, {}]];
  for (const args of cases) {
    assert.throws(
      () => session.start(...args),
      {
        name: 'TypeError',
        message: 'start requires slot-ready and status callbacks',
      },
      `${args.length} arguments`,
    );
  }
  session.start(noop, noop);
  assert.throws(() => session.start(noop, noop), { name: 'Error', message: 'hot bridge session already started' });
  session.close();
  assert.throws(() => session.start(noop, noop), { name: 'Error', message: 'hot bridge session is closed' });
});

test('the loop session takes two functions and an optional options object, once', WATCHDOG, () => {
  const { session } = openSession({}, 'loop');
  const cases = [
    [[], 'TypeError', 'start requires slot-ready and status callbacks'],
    [[noop], 'TypeError', 'start requires slot-ready and status callbacks'],
    [[noop, 1], 'TypeError', 'start requires slot-ready and status callbacks'],
    [[noop, noop, {}, {}], 'TypeError', 'start requires slot-ready and status callbacks'],
    [[noop, noop, 50], 'TypeError', 'start options must be an object'],
    [[noop, noop, { spinMicroseconds: '50' }], 'TypeError', 'spinMicroseconds must be a number'],
    [[noop, noop, { spinMicroseconds: null }], 'TypeError', 'spinMicroseconds must be a number'],
  ];
  for (const [args, name, message] of cases) {
    assert.throws(() => session.start(...args), { name, message }, `start(${args.map(String)})`);
  }
  session.start(noop, noop, { spinMicroseconds: 50 });
  assert.throws(() => session.start(noop, noop), { name: 'Error', message: 'hot bridge session already started' });
  session.close();
  assert.throws(() => session.start(noop, noop), { name: 'Error', message: 'hot bridge session is closed' });
  assert.throws(() => session.readRegion(0, new Uint8Array(1)), { message: 'hot bridge session is closed' });
});

for (const kind of Object.keys(kinds)) {
  test(`${kind}: claimSlot and signalResult take exactly one number below 2`, () => {
    const { resources, session } = openSession({}, kind);
    const typeErrors = [[], ['0'], ['1'], [0, 1], [0n], [null], [{}]];
    const rangeErrors = [[2], [-1], [4294967295], [2 ** 32 + 2]];
    for (const [method, usage] of [
      ['claimSlot', 'claimSlot requires a slot index'],
      ['signalResult', 'signalResult requires a slot index'],
    ]) {
      for (const args of typeErrors) {
        assert.throws(() => session[method](...args), { name: 'TypeError', message: usage }, `${method}(${args})`);
      }
      for (const args of rangeErrors) {
        assert.throws(
          () => session[method](...args),
          { name: 'RangeError', message: 'slot index out of range' },
          `${method}(${args})`,
        );
      }
    }
    // 2 ** 32 converts to 0, as Node-API's unsigned conversion does.
    assert.equal(session.claimSlot(2 ** 32), false);

    // Neither needs a started session, and signalResult sets the event of a
    // slot nobody claimed.
    const view = new Uint8Array(session.getMappingBuffer());
    view[slotOffset(1) + layout.slotStateOffset] = layout.stateReady;
    assert.equal(session.claimSlot(1), true);
    assert.equal(view[slotOffset(1) + layout.slotStateOffset], layout.stateClaimed);
    assert.equal(session.claimSlot(1), false);
    assert.equal(session.signalResult(0), undefined);
    assert.equal(kit.waitEvent(resources.slots[0].resultReady, 0), WAIT_OBJECT_0);

    session.close();
    assert.equal(session.claimSlot(0), false);
    assert.throws(() => session.signalResult(1), { name: 'RangeError', message: 'slot index out of range' });
  });
}

test('a loop session whose events cannot be waited on says so, serves nothing and stays open', WATCHDOG, async () => {
  // A mapping handle in place of a packet-ready event cannot be waited on.
  const resources = makeBridgeResources();
  const notAnEvent = kit.createMapping(4096);
  const options = resources.options();
  options.slotHandles[1].packetReadyEventHandle = notAnEvent;
  const session = new extras.HotBridgeLoopSession(options);
  if (isLinux) {
    // The loop polls the events itself: start cannot make the set.
    assert.throws(() => session.start(noop, noop), {
      name: 'Error',
      message: /^hot bridge: the packet-ready events cannot be watched \(win32=\d+\)$/,
    });
  } else {
    // A thread waits on them: its failed wait is the session's watcher's.
    const statuses = await new Promise((resolve) => session.start(noop, (code) => resolve([code])));
    assert.deepEqual(statuses, [4294967295]);
  }
  assert.throws(() => session.start(noop, noop), { name: 'Error', message: 'hot bridge session already started' });
  const view = new Uint8Array(session.getMappingBuffer());
  view[slotOffset(0) + layout.slotStateOffset] = layout.stateReady;
  assert.equal(session.claimSlot(0), true);
  session.signalResult(0);
  assert.equal(kit.waitEvent(resources.slots[0].resultReady, 0), WAIT_OBJECT_0);
  session.close();
  assert.equal(kit.isHandleOpen(notAnEvent), false);
  kit.closeHandle(resources.slots[1].packetReady);
});

test('a watcher whose wait fails reports the raw result, ends, and leaves the session open', WATCHDOG, async () => {
  // A mapping handle in place of a packet-ready event cannot be waited on.
  const resources = makeBridgeResources();
  const notAnEvent = kit.createMapping(4096);
  const options = resources.options();
  options.slotHandles[1].packetReadyEventHandle = notAnEvent;
  const session = new addon.HotBridgeSession(options);
  const log = startWatching(session);
  await log.until((l) => l.statuses.length > 0);
  assert.deepEqual(log.statuses, [4294967295]);
  assert.throws(() => session.start(noop, noop), { name: 'Error', message: 'hot bridge session already started' });
  const view = new Uint8Array(session.getMappingBuffer());
  view[slotOffset(0) + layout.slotStateOffset] = layout.stateReady;
  assert.equal(session.claimSlot(0), true);
  session.signalResult(0);
  session.signalAsyncInject();
  session.close();
  assert.equal(kit.isHandleOpen(notAnEvent), false);
  kit.closeHandle(resources.slots[1].packetReady);
});

function runChild(name, nodeOptions = [], kind = 'session') {
  return new Promise((resolve, reject) => {
    execFile(
      process.execPath,
      [...nodeOptions, fixture('hot_bridge_child.js'), name, kind],
      { timeout: 30_000, env: process.env },
      (error, stdout, stderr) => {
        if (error && error.killed) return reject(new Error(`${name}: killed by the watchdog\n${stderr}`));
        const lines = stdout.trim().split('\n');
        resolve({ exitCode: error ? error.code : 0, seen: JSON.parse(lines[lines.length - 1]), stderr });
      },
    );
  });
}

test('a started session keeps its process alive until close, and a closed one lets it exit', WATCHDOG, async () => {
  const cases = [
    // Announced by the sweep only after the main script has ended.
    { name: 'kept-alive-until-close', seen: { notices: 1, statuses: [], caught: [], code: 0 } },
    // close ends the waiting watcher without a status, and the process exits.
    { name: 'exits-after-close', seen: { notices: 0, statuses: [], caught: [], code: 0 } },
    // Notices still queued when the process exits are discarded, not leaked.
    { name: 'exit-with-notices-queued', seen: { notices: 1, statuses: [], caught: [], code: 0 } },
    // An exception thrown by a callback is the process's uncaught exception,
    // whatever the host's policy for add-ons of Node-API 8 (a warning by
    // default); the notices after it still arrive.
    { name: 'callback-throws', seen: { notices: 3, statuses: [], caught: ['thrown by onSlotReady'], code: 0 } },
    {
      name: 'callback-throws',
      nodeOptions: ['--force-node-api-uncaught-exceptions-policy=true'],
      seen: { notices: 3, statuses: [], caught: ['thrown by onSlotReady'], code: 0 },
    },
    // With no listener the process ends as Node ends it, with the message
    // and the stack down to the callback's own frame.
    ...[undefined, 'loop'].map((kind) => ({
      name: 'callback-throws-unhandled',
      kind,
      exitCode: 1,
      seen: { notices: 1, statuses: [], caught: [], code: 1 },
      stderr: /Error: thrown by onSlotReady\r?\n\s+at .*hot_bridge_child\.js:\d+/,
    })),
    // The loop session calls from the loop itself, as the host's own
    // callbacks are called: an exception is always uncaught.
    ...['kept-alive-until-close', 'exits-after-close', 'exit-with-notices-queued'].map((name) => ({
      name,
      kind: 'loop',
      seen: { notices: name === 'exits-after-close' ? 0 : 1, statuses: [], caught: [], code: 0 },
    })),
    {
      name: 'callback-throws',
      kind: 'loop',
      seen: { notices: 3, statuses: [], caught: ['thrown by onSlotReady'], code: 0 },
    },
  ];
  for (const { name, nodeOptions, kind, exitCode = 0, seen, stderr } of cases) {
    const child = await runChild(name, nodeOptions, kind);
    assert.equal(child.exitCode, exitCode, `${name}: ${child.stderr}`);
    assert.deepEqual(child.seen, seen, `${kind || 'session'}: ${name}`);
    if (stderr) assert.match(child.stderr, stderr, name);
    assert.doesNotMatch(child.stderr, /DEP0168/, name);
  }
});

// A worker that starts a session over `options` and tells its parent about
// each notice, claiming the slot first when asked to. With `exitInCallback`
// it stays in its first callback until the watcher has queued more notices,
// then ends itself from there.
const WORKER_SOURCE = `
  const { parentPort, workerData } = require('node:worker_threads');
  const Session = require(workerData.modulePath)[workerData.className];
  const kit = require(workerData.kitPath);
  const session = new Session(workerData.options);
  session.start((slot) => {
    const claimed = workerData.claim ? session.claimSlot(slot) : false;
    parentPort.postMessage({ slot, claimed });
    if (workerData.exitInCallback) {
      kit.waitEvent(kit.createEvent(false), 100);
      process.exit(7);
    }
  }, () => {});
`;

test(
  'a worker ending under a started session drops its ready slot, or leaves a claimed one alone',
  WATCHDOG,
  async () => {
    const cases = [
      { claim: false, exitInCallback: false, wait: WAIT_OBJECT_0, state: layout.stateDropped },
      { claim: true, exitInCallback: false, wait: WAIT_TIMEOUT, state: layout.stateClaimed },
      // Regression: ending the worker from inside a callback ended the process
      // in node-addon-api's error path.
      { claim: false, exitInCallback: true, wait: WAIT_OBJECT_0, state: layout.stateDropped },
    ];
    for (const [kind, { claim, exitInCallback, wait, state }] of Object.keys(kinds).flatMap((k) =>
      cases.map((c) => [k, c]),
    )) {
      const what = `${kind}: claim ${claim}, exit in callback ${exitInCallback}`;
      const resources = makeBridgeResources();
      const peer = await startPeer(resources);
      try {
        const worker = new Worker(WORKER_SOURCE, {
          eval: true,
          workerData: {
            modulePath: kinds[kind].modulePath,
            className: kinds[kind].className,
            kitPath,
            options: resources.options(),
            claim,
            exitInCallback,
          },
        });
        const exited = new Promise((resolve) => worker.on('exit', resolve));
        const announced = new Promise((resolve) => worker.once('message', resolve));
        await peer.publish(0, Buffer.from('for a worker'));
        assert.deepEqual(await announced, { slot: 0, claimed: claim });
        if (!exitInCallback) await worker.terminate();
        assert.equal(await exited, exitInCallback ? 7 : 1, what);
        // The worker's environment is gone by now, with whatever it did to
        // the slot: no wait is needed to see it.
        const answer = await peer.waitResult(0, 0);
        assert.equal(answer.wait, wait, what);
        assert.equal(answer.state, state, what);
      } finally {
        await peer.stop();
      }
    }
  },
);
