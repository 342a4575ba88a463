'use strict';
// Aggregate throughput: --peers N reference peers, each over a region of its
// own, each echoing 64-byte packets through slot 0 with one packet in flight,
// all served by one host: --host start (N HotBridgeSessions on the main
// thread), loop (N HotBridgeLoopSessions on the main thread) or waiters (a
// HotBridgeWaiter in a worker per peer). The figure is answered packets per
// second over all peers; every echo is checked.
//
//   node aggregate.js --host start|loop|waiters --peers N [--count N] [--warmup N]
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { parseArgs, fail } = require('./common');
const { wholeNumber } = require('../lib/cli');
const { TIMEOUT_MS, checkEchoes } = require('./peer_echo');
const { addon, extras, makeBridgeResources } = require('../../test/js/support/helpers');
const { startPeer, answerEcho } = require('../../test/js/support/peer');

const BYTES = 64;

if (!isMainThread) {
  const waiter = new extras.HotBridgeWaiter(workerData.options);
  const view = new Uint8Array(waiter.getMappingBuffer());
  for (let answered = 0; answered < workerData.total; answered++) {
    const slot = waiter.waitSlot(TIMEOUT_MS);
    if (slot < 0 || !waiter.claimSlot(slot)) throw new Error(`waiter: no packet after ${answered} answers`);
    answerEcho(view, slot);
    waiter.signalResult(slot);
  }
  waiter.close();
  parentPort.postMessage('done');
} else {
  const main = async () => {
    const args = parseArgs(process.argv.slice(2), { host: { type: 'string' }, peers: { type: 'string' } });
    const peerCount = wholeNumber(args, 'peers', 1, 1);
    if (!['start', 'loop', 'waiters'].includes(args.host)) throw new Error('--host is start, loop or waiters');
    const total = args.warmup + args.count;
    const hosts = [];
    const peers = [];
    for (let i = 0; i < peerCount; i++) {
      const resources = makeBridgeResources();
      peers.push(await startPeer(resources));
      if (args.host === 'waiters') {
        const worker = new Worker(__filename, { workerData: { options: resources.options(), total } });
        const done = new Promise((resolve, reject) => {
          worker.once('message', resolve);
          worker.once('error', reject);
        });
        await new Promise((resolve) => worker.once('online', resolve));
        hosts.push({ close: () => done });
        continue;
      }
      const Session = args.host === 'loop' ? extras.HotBridgeLoopSession : addon.HotBridgeSession;
      const session = new Session(resources.options());
      const view = new Uint8Array(session.getMappingBuffer());
      session.start(
        (slot) => {
          if (!session.claimSlot(slot)) return;
          answerEcho(view, slot);
          session.signalResult(slot);
        },
        (code) => fail(new Error(`hot bridge status ${code}`)),
      );
      hosts.push({ close: async () => session.close() });
    }
    const all = (count) =>
      Promise.all(peers.map((peer) => peer.echo({ count, slots: 0, bytes: BYTES, timeoutMs: TIMEOUT_MS })));
    let echoChecked = 0;
    if (args.warmup > 0) for (const reply of await all(args.warmup)) echoChecked += checkEchoes(reply, args.warmup);
    const start = process.hrtime.bigint();
    const replies = await all(args.count);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    for (const reply of replies) echoChecked += checkEchoes(reply, args.count);
    await Promise.all(hosts.map((host) => host.close()));
    await Promise.all(peers.map((peer) => peer.stop()));
    const packets = args.count * peerCount;
    process.stdout.write(
      JSON.stringify({ peers: peerCount, packets, echoChecked, seconds, packetsPerSecond: packets / seconds }) + '\n',
    );
  };
  main().catch(fail);
}
