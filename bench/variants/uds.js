'use strict';
// (d) A Unix domain socket (a named pipe on Windows) through Node's net
// module: the parent writes an 8-byte sequence number, a child process writes
// the same 8 bytes back; one message in flight. With --bytes the parent
// writes a packet of that size and the child answers its checksum (8 bytes),
// computed over the bytes as they arrive.
const { spawn } = require('node:child_process');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { parseArgs, RoundTrips, pingPong, echoOf, Packet, readAnswers, readPackets, frame, fail } = require('./common');

// --echo-child PATH: this process is the child, connecting to PATH.
const args = parseArgs(process.argv.slice(2), { 'echo-child': { type: 'string' } });
if (args['echo-child'] !== undefined) {
  const socket = net.connect(args['echo-child']);
  let index = 0;
  const answer = (value) => socket.write(frame(echoOf(value, index++, args.faultEcho)));
  if (args.bytes) readPackets(socket, args.bytes, answer);
  else readAnswers(socket, answer);
  socket.on('error', fail);
  socket.on('close', () => process.exit(0));
} else {
  const where =
    process.platform === 'win32'
      ? `\\\\?\\pipe\\qhb-bench-${process.pid}`
      : path.join(os.tmpdir(), `qhb-bench-${process.pid}.sock`);
  let child;
  const trips = new RoundTrips(args, () => [process.pid, child.pid]);
  const packet = args.bytes ? new Packet(args.bytes) : null;
  const server = net.createServer((socket) => {
    server.close();
    const send = packet ? () => socket.write(packet.buffer) : (seq) => socket.write(frame(seq));
    const trip = pingPong(trips, child, send, () => socket.end(), { packet, idleMs: args.idleMs });
    readAnswers(socket, trip.onEcho);
    socket.on('error', fail);
    trip.start();
  });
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
