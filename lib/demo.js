'use strict';
// `npm start`: the package at work on this machine, on its public API alone,
// toward 127.0.0.1 only.
const net = require('node:net');
const { once } = require('node:events');
const { setTimeout: delay } = require('node:timers/promises');
const { RttSession, describeRttError } = require('..');
const { hotBridgeDemo } = require('./hot_bridge_demo');

function reading(label, session) {
  const rtt = session.read();
  const code = session.lastError();
  const { name, meaning } = describeRttError(code);
  return (
    `${label.padEnd(22)} read=${rtt === null ? 'null' : `${rtt} ms`} attempts=${session.attempts()} ` +
    `successes=${session.successes()} source=${session.sourceMode()} lastError=${code} (${name ? `${name}: ` : ''}${meaning})`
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
