'use strict';
// (w) HotBridgeWaiter in a worker thread: the worker blocks in waitSlot,
// claims the slot, copies the packet into the result area and calls
// signalResult; the reference peer times publish-to-result and checks every
// echoed packet, as for (b). (w-spin) is the same with --spin 50: waitSlot
// watches the state bytes for 50 µs before it blocks.
//
//   node waiter.js [--count N] [--warmup N] [--fault-echo K] [--spin MICROSECONDS]
const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');
const { parseArgs, fail } = require('./common');
const { extras, makeBridgeResources } = require('../../test/js/helpers');
const { startPeer, answerEcho, layout, bodyOffset } = require('../../test/js/peer');

const TIMEOUT_MS = 10000;
const PACKET_BYTES = 8;

if (!isMainThread) {
  const { options, total, spin, faultEcho } = workerData;
  const waiter = new extras.HotBridgeWaiter(options);
  const view = new Uint8Array(waiter.getMappingBuffer());
  for (let answered = 0; answered < total; answered++) {
    const slot = waiter.waitSlot(TIMEOUT_MS, spin);
    if (slot < 0) throw new Error(`waiter: no packet after ${answered} answers`);
    if (!waiter.claimSlot(slot)) throw new Error(`waiter: slot ${slot} could not be claimed`);
    answerEcho(view, slot);
    // A deliberately wrong answer, to prove that the peer's check bites.
    if (answered === faultEcho) view[bodyOffset(slot) + layout.resultOffset] ^= 0xff;
    waiter.signalResult(slot);
  }
  waiter.close();
  parentPort.postMessage('done');
} else {
  const main = async () => {
    const args = parseArgs(process.argv.slice(2));
    const spinAt = process.argv.indexOf('--spin');
    const spin = spinAt < 0 ? 0 : Number(process.argv[spinAt + 1]);
    const resources = makeBridgeResources();
    const peer = await startPeer(resources);
    const worker = new Worker(__filename, {
      workerData: { options: resources.options(), total: args.warmup + args.count, spin, faultEcho: args.faultEcho },
    });
    const done = new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    await new Promise((resolve) => worker.once('online', resolve));
    const echo = (count, samples) =>
      peer.echo({ count, slots: '0', bytes: PACKET_BYTES, timeoutMs: TIMEOUT_MS, samples });
    let echoChecked = 0;
    const check = (reply, expected) => {
      if (reply.ok !== expected || reply.mismatches + reply.drops + reply.timeouts !== 0) {
        throw new Error(`echo mismatch: ${reply.ok} of ${expected} echoes right`);
      }
      echoChecked += reply.ok;
    };
    if (args.warmup > 0) check(await echo(args.warmup, false), args.warmup);
    const reply = await echo(args.count, true);
    check(reply, args.count);
    await done;
    await peer.stop();
    process.stdout.write(JSON.stringify({ roundTrips: args.count, echoChecked, samplesNs: reply.samplesNs }) + '\n');
  };
  main().catch(fail);
}
