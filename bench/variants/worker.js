'use strict';
// (e) A worker thread in the same process, over a SharedArrayBuffer with
// Atomics.wait and Atomics.notify: the main thread stores a sequence number
// in one cell, the worker copies it into the other.
const { Worker, isMainThread, workerData } = require('worker_threads');
const { parseArgs, nowNs, RoundTrips, echoOf, fail } = require('./common');

const PING = 0;
const PONG = 1;
const STOP = -1;
// A lost wake-up ends the run instead of hanging it.
const WAIT_MS = 10000;

if (!isMainThread) {
  const cells = new Int32Array(workerData.buffer);
  let seen = 0;
  for (let index = 0; ; index++) {
    if (Atomics.wait(cells, PING, seen, WAIT_MS) === 'timed-out') throw new Error('worker: no ping');
    seen = Atomics.load(cells, PING);
    if (seen === STOP) break;
    Atomics.store(cells, PONG, echoOf(seen, index, workerData.faultEcho));
    Atomics.notify(cells, PONG);
  }
} else {
  const args = parseArgs(process.argv.slice(2));
  const buffer = new SharedArrayBuffer(8);
  const cells = new Int32Array(buffer);
  const worker = new Worker(__filename, { workerData: { buffer, faultEcho: args.faultEcho } });
  worker.on('error', fail);
  worker.once('online', () => {
    const trips = new RoundTrips(args);
    try {
      for (let seq = 1; !trips.finished; seq++) {
        const before = Atomics.load(cells, PONG);
        const start = nowNs();
        Atomics.store(cells, PING, seq);
        Atomics.notify(cells, PING);
        if (Atomics.wait(cells, PONG, before, WAIT_MS) === 'timed-out') throw new Error('no pong');
        const end = nowNs();
        trips.record(start, end, seq, Atomics.load(cells, PONG));
      }
    } catch (error) {
      fail(error);
    }
    Atomics.store(cells, PING, STOP);
    Atomics.notify(cells, PING);
    worker.on('exit', () => trips.print());
  });
}
