'use strict';
// (e) A worker thread in the same process, over a SharedArrayBuffer with
// Atomics.wait and Atomics.notify: the main thread stores a sequence number
// in one cell, the worker copies it into another and counts the round trip
// in a third. With --bytes the main thread puts the sequence number into a
// packet in shared memory and the worker answers the packet's checksum.
const { Worker, isMainThread, workerData } = require('node:worker_threads');
const { parseArgs, nowNs, RoundTrips, echoOf, answerOf, Packet, restSync, fail } = require('./common');

const PING = 0;
const DONE = 1;
const ANSWER = 2;
const STOP = -1;
const CELLS = 4;
// A lost wake-up ends the run instead of hanging it.
const WAIT_MS = 10000;

if (!isMainThread) {
  const { buffer, bytes, faultEcho } = workerData;
  const cells = new Int32Array(buffer, 0, CELLS);
  const packet = bytes ? new Uint8Array(buffer, CELLS * 4, bytes) : null;
  let seen = 0;
  for (let index = 0; ; index++) {
    if (Atomics.wait(cells, PING, seen, WAIT_MS) === 'timed-out') throw new Error('worker: no ping');
    seen = Atomics.load(cells, PING);
    if (seen === STOP) break;
    const answer = packet ? answerOf(packet, index, faultEcho) : echoOf(seen, index, faultEcho);
    Atomics.store(cells, ANSWER, answer | 0);
    Atomics.store(cells, DONE, index + 1);
    Atomics.notify(cells, DONE);
  }
} else {
  const args = parseArgs(process.argv.slice(2));
  const buffer = new SharedArrayBuffer(CELLS * 4 + args.bytes);
  const cells = new Int32Array(buffer, 0, CELLS);
  // The packet lives in the shared memory; only its sequence number changes.
  const packet = args.bytes ? new Packet(args.bytes) : null;
  const shared = args.bytes ? new Uint8Array(buffer, CELLS * 4, args.bytes) : null;
  if (shared) shared.set(packet.buffer);
  const worker = new Worker(__filename, { workerData: { buffer, bytes: args.bytes, faultEcho: args.faultEcho } });
  worker.on('error', fail);
  worker.once('online', () => {
    const trips = new RoundTrips(args);
    try {
      for (let seq = 1; !trips.finished; seq++) {
        const expected = packet ? packet.stamp(seq) : seq;
        if (shared) shared.set(packet.tail, args.bytes - 8);
        restSync(args.idleMs);
        const before = Atomics.load(cells, DONE);
        trips.starting();
        const start = nowNs();
        Atomics.store(cells, PING, seq);
        Atomics.notify(cells, PING);
        if (Atomics.wait(cells, DONE, before, WAIT_MS) === 'timed-out') throw new Error('no pong');
        const end = nowNs();
        trips.record(start, end, expected | 0, Atomics.load(cells, ANSWER));
      }
    } catch (error) {
      fail(error);
    }
    Atomics.store(cells, PING, STOP);
    Atomics.notify(cells, PING);
    worker.on('exit', () => trips.print());
  });
}
