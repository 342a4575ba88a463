'use strict';
// `npm start`: the package at work on this machine, on its public API alone,
// toward 127.0.0.1 only.
const net = require('node:net');
const { once } = require('node:events');
const { setTimeout: delay } = require('node:timers/promises');
const { RttSession } = require('..');
const { hotBridgeDemo } = require('./hot_bridge_demo');

// What lastError() can hold: a Win32 code, or an IP status code of an echo.
const ERROR_MEANINGS = {
  0: 'nothing to report',
  5: 'access denied: no ICMP socket allowed for this user (Linux: net.ipv4.ping_group_range), so auto cannot fall back to ICMP',
  50: 'not supported: the system offers no TCP statistics for this connection',
  87: 'invalid parameter',
  1168: 'not found: this process holds no established TCP connection to the endpoint',
  11003: 'destination host unreachable',
  11010: 'the echo request timed out',
  11050: 'general failure of the echo',
};

function meaning(code) {
  return ERROR_MEANINGS[code] || 'see the Win32 system error codes or IP_STATUS values';
}

function reading(label, session) {
  const rtt = session.read();
  const code = session.lastError();
  return (
    `${label.padEnd(22)} read=${rtt === null ? 'null' : `${rtt} ms`} attempts=${session.attempts()} ` +
    `successes=${session.successes()} source=${session.sourceMode()} lastError=${code} (${meaning(code)})`
  );
}

// An RttSession in auto mode: first from the statistics of this process's own
// TCP connection to a local server, then, once that connection is closed, by
// ICMP echo for good.
async function rttDemo() {
  const server = net.createServer((socket) => socket.on('error', () => {}));
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  const client = net.connect(port, '127.0.0.1');
  await once(client, 'connect');

  const session = new RttSession({ remoteAddr: '127.0.0.1', remotePort: port, pollIntervalMs: 200 });
  console.log(`\nRttSession toward 127.0.0.1:${port} (method auto), read every 250 ms:`);
  console.log('  read: the latest round-trip time in ms (null: no sample yet); attempts: probe cycles run;');
  console.log("  successes: samples stored; source: where the sample came from (estats: the kernel's");
  console.log('  statistics of our TCP connection, nothing sent; icmp: an echo request; none: no sample);');
  console.log("  lastError: the last cycle's error code, 0 after a stored sample.");
  for (let i = 0; i < 5; ++i) {
    await delay(250);
    console.log(reading('with a TCP connection', session));
  }
  client.destroy();
  for (let i = 0; i < 5; ++i) {
    await delay(250);
    console.log(reading('connection closed', session));
  }
  session.stop();
  console.log(reading('stopped', session));
  server.close();
}

hotBridgeDemo()
  .then(rttDemo)
  .catch((error) => {
    console.error(error);
    process.exitCode = 1;
  });
