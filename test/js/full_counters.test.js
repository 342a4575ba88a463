'use strict';
// A counter at its ceiling is an event already set (Windows' SetEvent finds
// an event set and leaves it so). A peer gets there with one write of
// 0xfffffffffffffffe, and decides whether the description it shares with the
// host is non-blocking: the host's write then gets EAGAIN, or would wait.
// Every call that sets an event returns either way, and leaves it set.
const test = require('node:test');
const assert = require('node:assert/strict');
const { isLinux, addon, extras, kit, makeBridgeResources } = require('./support/helpers');

const WAIT_OBJECT_0 = 0;

// Each call that sets an event, with the event it sets: the host's calls on
// the session and the waiter alike, the peer's own.
const hostCalls = [
  { what: 'signalResult(0)', event: (r) => r.slots[0].resultReady, act: (o) => o.signalResult(0) },
  { what: 'signalResult(1)', event: (r) => r.slots[1].resultReady, act: (o) => o.signalResult(1) },
  { what: 'signalAsyncInject()', event: (r) => r.asyncInject, act: (o) => o.signalAsyncInject() },
];
const calls = [
  ...['session', 'waiter'].flatMap((make) =>
    hostCalls.map((call) => ({
      ...call,
      make,
      name: `${make === 'session' ? 'HotBridgeSession' : 'HotBridgeWaiter'} ${call.what}`,
    })),
  ),
  { name: 'HotBridgePeer announce(0)', make: 'peer', event: (r) => r.slots[0].packetReady, act: (o) => o.announce(0) },
  { name: 'HotBridgePeer announce(1)', make: 'peer', event: (r) => r.slots[1].packetReady, act: (o) => o.announce(1) },
  {
    name: 'HotBridgePeer signalAsyncInject()',
    make: 'peer',
    event: (r) => r.asyncInject,
    act: (o) => o.signalAsyncInject(),
  },
];

const makers = {
  session: (options) => new addon.HotBridgeSession(options),
  waiter: (options) => new extras.HotBridgeWaiter(options),
  peer: (options) => new extras.HotBridgePeer(options),
};

const skip = isLinux ? false : 'only an eventfd has a counter that can be full';
for (const nonBlocking of [true, false]) {
  for (const call of calls) {
    test(`full counter, O_NONBLOCK ${nonBlocking ? 'set' : 'cleared'}: ${call.name} returns`, { skip }, () => {
      const resources = makeBridgeResources();
      const bridge = makers[call.make](resources.options());
      try {
        const event = call.event(resources);
        assert.equal(kit.fillCounter(event, nonBlocking), true);
        assert.equal(call.act(bridge), undefined);
        // Still set (full, or drained and set again): one wait finds it.
        assert.equal(kit.waitEvent(event, 0), WAIT_OBJECT_0);
      } finally {
        bridge.close();
      }
    });
  }
}
