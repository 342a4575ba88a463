'use strict';
// RttSession from the kernel's statistics of the host's own TCP connection to
// a local server, the fallback of auto to echo, and the start-up phase when
// the host holds no connection.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, isWindows, skipUnless, icmpSkip, emulation } = require('./support/helpers');
const { waitFor } = require('./support/helpers');
const { localServer, snapshot } = require('./support/rtt_helpers');

const { RttSession } = addon;
const loopback = '127.0.0.1';
// Wine's TCP table names no owning process (and its statistics read aborts
// the process), and Windows switches statistics on only for an elevated one.
const ownConnections =
  skipUnless(!isWindows, 'statistics of the own connection are tested on Linux (Wine: no owner pids)') ||
  emulation.sockDiag;

test(
  'estats reads the own connection, loses it when it closes and finds a new one',
  { skip: ownConnections, timeout: 60000 },
  async () => {
    const server = await localServer();
    let client = await server.connect();
    // The port is taken modulo 2^16, so this names the server's port.
    const session = new RttSession({
      remoteAddr: loopback,
      remotePort: server.port + 65536,
      method: 'estats',
      pollIntervalMs: 100,
    });
    try {
      await waitFor(() => session.successes() >= 2, 'two samples from the statistics');
      const measured = snapshot(session);
      assert.equal(measured.sourceMode, 'estats');
      assert.equal(measured.lastError, 0);
      // A loopback round trip takes microseconds: it reads as 1 ms, not as none.
      assert.ok(measured.read >= 1 && measured.read < 1000, `rtt ${measured.read}`);

      client.destroy();
      await waitFor(() => session.lastError() === 1168, 'the connection to be gone');
      const lost = snapshot(session);
      await waitFor(() => session.attempts() >= lost.attempts + 2, 'two searches');
      assert.equal(session.successes(), lost.successes, 'no sample while searching');
      assert.equal(session.read(), lost.read, 'the last sample stays');

      client = await server.connect();
      await waitFor(() => session.successes() > lost.successes, 'a sample from the new connection');
      assert.equal(session.sourceMode(), 'estats');
      assert.equal(session.lastError(), 0);
    } finally {
      session.stop();
      client.destroy();
      await server.close();
    }
  },
);

test(
  'auto uses the own connection, then falls back to echo for good',
  { skip: ownConnections || icmpSkip, timeout: 60000 },
  async () => {
    const server = await localServer();
    let client = await server.connect();
    const session = new RttSession({ remoteAddr: loopback, remotePort: server.port, pollIntervalMs: 100 });
    try {
      // A sample is published count first, source after: wait for both.
      await waitFor(
        () => session.successes() >= 1 && session.sourceMode() === 'estats',
        'a sample from the statistics',
      );
      client.destroy();
      await waitFor(() => session.sourceMode() === 'icmp', 'a sample by echo');
      // A connection to the same endpoint again changes nothing any more.
      client = await server.connect();
      const echoing = session.attempts();
      await waitFor(() => {
        assert.equal(session.sourceMode(), 'icmp');
        return session.attempts() >= echoing + 5;
      }, 'five more cycles');
    } finally {
      session.stop();
      client.destroy();
      await server.close();
    }
  },
);

test(
  'without an own connection, the 5 s start-up counts no attempt; then auto echoes and estats searches',
  { timeout: 60000, skip: icmpSkip || emulation.sockDiag },
  async () => {
    // A listener the host holds no connection to (nor does anybody else).
    const server = await localServer();
    const started = performance.now();
    const auto = new RttSession({ remoteAddr: loopback, remotePort: server.port, pollIntervalMs: 100 });
    const estats = new RttSession({
      remoteAddr: loopback,
      remotePort: server.port,
      method: 'estats',
      pollIntervalMs: 100,
    });
    // Whenever a cycle has been counted, the phase's 5 s are over.
    const phaseOver = () => performance.now() - started >= 5000;
    try {
      await waitFor(() => {
        for (const session of [auto, estats]) {
          if (session.attempts() > 0) assert.ok(phaseOver(), `a cycle after ${performance.now() - started} ms`);
        }
        return auto.attempts() === 0 && auto.lastError() === 1168 && estats.lastError() === 1168;
      }, 'failed attempts of the start-up phase');

      await waitFor(() => {
        if (auto.attempts() > 0) assert.ok(phaseOver());
        return auto.sourceMode() === 'icmp';
      }, 'echo after the start-up phase');
      assert.ok(phaseOver());

      await waitFor(() => estats.attempts() >= 3, 'three searching cycles');
      const searching = snapshot(estats);
      assert.deepEqual(
        {
          successes: searching.successes,
          read: searching.read,
          lastError: searching.lastError,
          sourceMode: searching.sourceMode,
        },
        { successes: 0, read: null, lastError: 1168, sourceMode: 'none' },
      );
    } finally {
      auto.stop();
      estats.stop();
      await server.close();
    }
  },
);
