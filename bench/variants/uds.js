'use strict';
// (d) A Unix domain socket (a named pipe on Windows) through Node's net
// module: the parent writes an 8-byte sequence number, a child process writes
// the same 8 bytes back; one message in flight.
const { spawn } = require('child_process');
const net = require('net');
const os = require('os');
const path = require('path');
const { parseArgs, RoundTrips, pingPong, echoOf, fail } = require('./common');

const args = parseArgs(process.argv.slice(2));
const MESSAGE_BYTES = 8;

// Hands out whole 8-byte messages however the stream splits or joins them.
function messages(socket, onMessage) {
  let pending = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    pending = pending.length === 0 ? chunk : Buffer.concat([pending, chunk]);
    while (pending.length >= MESSAGE_BYTES) {
      onMessage(Number(pending.readBigUInt64LE(0)));
      pending = pending.subarray(MESSAGE_BYTES);
    }
  });
}

function frame(value) {
  const buffer = Buffer.allocUnsafe(MESSAGE_BYTES);
  buffer.writeBigUInt64LE(BigInt(value));
  return buffer;
}

const echoAt = process.argv.indexOf('--echo-child');
if (echoAt !== -1) {
  const socket = net.connect(process.argv[echoAt + 1]);
  let index = 0;
  messages(socket, (seq) => {
    socket.write(frame(echoOf(seq, index++, args.faultEcho)));
  });
  socket.on('error', fail);
  socket.on('close', () => process.exit(0));
} else {
  const where =
    process.platform === 'win32'
      ? `\\\\?\\pipe\\qhb-bench-${process.pid}`
      : path.join(os.tmpdir(), `qhb-bench-${process.pid}.sock`);
  const trips = new RoundTrips(args);
  const server = net.createServer((socket) => {
    server.close();
    const trip = pingPong(trips, child, (seq) => socket.write(frame(seq)), () => socket.end());
    messages(socket, trip.onEcho);
    socket.on('error', fail);
    trip.start();
  });
  let child;
  server.listen(where, () => {
    child = spawn(process.execPath, [__filename, '--echo-child', where, ...process.argv.slice(2)], {
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    child.on('exit', (code) => {
      if (!trips.finished) fail(new Error(`echoing child ended early with ${code}`));
    });
  });
  server.on('error', fail);
}
