'use strict';
// (c) child_process IPC: the parent sends a sequence number with
// process.send, a forked child sends it back; one message in flight.
const { fork } = require('child_process');
const { parseArgs, RoundTrips, pingPong, echoOf, fail } = require('./common');

const args = parseArgs(process.argv.slice(2));

if (process.argv.includes('--echo-child')) {
  let index = 0;
  process.on('message', (seq) => {
    process.send(echoOf(seq, index++, args.faultEcho));
  });
  // Ends when the parent disconnects.
  process.on('disconnect', () => process.exit(0));
} else {
  const trips = new RoundTrips(args);
  const child = fork(__filename, ['--echo-child', ...process.argv.slice(2)], { stdio: 'inherit' });
  const trip = pingPong(trips, child, (seq) => child.send(seq), () => child.disconnect());
  child.on('message', trip.onEcho);
  child.on('exit', (code) => {
    if (!trips.finished) fail(new Error(`echoing child ended early with ${code}`));
  });
  trip.start();
}
