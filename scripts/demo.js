'use strict';
// `npm start`: the add-on at work on this machine, toward 127.0.0.1 only.
const net = require('net');
const { once } = require('events');
const { setTimeout: delay } = require('timers/promises');
const { RttSession } = require('..');
const { hotBridgeDemo } = require('./hot_bridge_demo');

function line(label, session) {
  const rtt = session.read();
  return (
    `${label.padEnd(22)} read=${rtt === null ? 'null' : `${rtt} ms`} attempts=${session.attempts()} ` +
    `successes=${session.successes()} lastError=${session.lastError()} source=${session.sourceMode()}`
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
  console.log(`RttSession toward 127.0.0.1:${port} (method auto)`);
  for (let i = 0; i < 5; ++i) {
    await delay(250);
    console.log(line('with a TCP connection', session));
  }
  client.destroy();
  for (let i = 0; i < 5; ++i) {
    await delay(250);
    console.log(line('connection closed', session));
  }
  session.stop();
  console.log(line('stopped', session));
  server.close();
}

hotBridgeDemo().then(rttDemo).catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
