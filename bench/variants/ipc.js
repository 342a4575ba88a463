'use strict';
// (c) child_process IPC: the parent sends a sequence number with
// process.send, a forked child sends it back; one message in flight. With
// --bytes the parent sends a packet (advanced serialization, which carries a
// Buffer as bytes rather than as JSON) and the child answers its checksum.
const { fork } = require('node:child_process');
const { parseArgs, RoundTrips, pingPong, echoOf, answerOf, Packet, fail } = require('./common');

// --echo-child: this process is the forked child.
const args = parseArgs(process.argv.slice(2), { 'echo-child': { type: 'boolean' } });
const serialization = args.bytes ? 'advanced' : 'json';

if (args['echo-child']) {
  let index = 0;
  process.on('message', (message) => {
    const i = index++;
    process.send(args.bytes ? answerOf(message, i, args.faultEcho) : echoOf(message, i, args.faultEcho));
  });
  // Ends when the parent disconnects.
  process.on('disconnect', () => process.exit(0));
} else {
  const child = fork(__filename, ['--echo-child', ...process.argv.slice(2)], { stdio: 'inherit', serialization });
  const trips = new RoundTrips(args, () => [process.pid, child.pid]);
  const packet = args.bytes ? new Packet(args.bytes) : null;
  const send = packet ? () => child.send(packet.buffer) : (seq) => child.send(seq);
  const trip = pingPong(trips, child, send, () => child.disconnect(), { packet, idleMs: args.idleMs });
  child.on('message', trip.onEcho);
  child.on('exit', (code) => {
    if (!trips.finished) fail(new Error(`echoing child ended early with ${code}`));
  });
  trip.start();
}
