'use strict';
// (w) HotBridgeWaiter in a worker thread: the worker blocks in waitSlot,
// claims the slot, copies the packet into the result area and calls
// signalResult; the reference peer times publish-to-result and checks every
// echoed packet, as for (b). (w-spin) is the same with --spin 50: waitSlot
// watches the state bytes for 50 µs before it blocks. With --bytes the worker
// answers each packet with its checksum, as (b) does.
//
//   node waiter.js [--count N] [--warmup N] [--bytes N] [--idle-ms N] [--fault-echo K] [--spin MICROSECONDS]
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { parseArgs, cpuMeter, fail } = require('./common');
const { wholeNumber } = require('../lib/cli');
const { TIMEOUT_MS, echoOptions, answerChecksum, answerByteOffset, checkEchoes } = require('./peer_echo');
const { extras, makeBridgeResources } = require('../../test/js/support/helpers');
const { startPeer, answerEcho } = require('../../test/js/support/peer');

if (!isMainThread) {
  const { options, total, spin, args } = workerData;
  const waiter = new extras.HotBridgeWaiter(options);
  const view = new Uint8Array(waiter.getMappingBuffer());
  const answer = args.bytes ? answerChecksum : answerEcho;
  for (let answered = 0; answered < total; answered++) {
    const slot = waiter.waitSlot(TIMEOUT_MS, spin);
    if (slot < 0) throw new Error(`waiter: no packet after ${answered} answers`);
    if (!waiter.claimSlot(slot)) throw new Error(`waiter: slot ${slot} could not be claimed`);
    answer(view, slot);
    // A deliberately wrong answer, to prove that the peer's check bites.
    if (answered === args.faultEcho) view[answerByteOffset(slot, args)] ^= 0xff;
    waiter.signalResult(slot);
  }
  waiter.close();
  parentPort.postMessage('done');
} else {
  const main = async () => {
    const args = parseArgs(process.argv.slice(2), { spin: { type: 'string' } });
    const spin = wholeNumber(args, 'spin', 0);
    const resources = makeBridgeResources();
    const peer = await startPeer(resources);
    const worker = new Worker(__filename, {
      workerData: { options: resources.options(), total: args.warmup + args.count, spin, args },
    });
    const done = new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    await new Promise((resolve) => worker.once('online', resolve));
    const echo = (count, samples) => peer.echo(echoOptions(count, 0, args, samples));
    let echoChecked = 0;
    const check = (reply, expected) => {
      echoChecked += checkEchoes(reply, expected);
    };
    if (args.warmup > 0) check(await echo(args.warmup, false), args.warmup);
    // The worker is a thread of this process: its CPU time is counted here.
    const cpu = cpuMeter(() => [process.pid, peer.child.pid]);
    cpu.begin();
    const reply = await echo(args.count, true);
    const cpuNs = cpu.end();
    check(reply, args.count);
    await done;
    await peer.stop();
    process.stdout.write(
      JSON.stringify({ roundTrips: args.count, echoChecked, cpuNs, samplesNs: reply.samplesNs }) + '\n',
    );
  };
  main().catch(fail);
}
