'use strict';
// (b) The hot bridge: the reference peer publishes a packet carrying its
// sequence number, onSlotReady claims the slot, copies the packet into the
// result area and calls signalResult; the peer times publish-to-result and
// checks every echoed packet. With --bytes N the peer publishes packets of N
// bytes and onSlotReady answers each with its checksum, computed over a
// typed-array view of the packet in the region.
//
//   node bridge.js [--count N] [--warmup N] [--bytes N] [--idle-ms N] [--fault-echo K]
//                                                              one packet in flight
//   node bridge.js --throughput [--count N] [--warmup N]        both slots at once
//
// With --loop the host is a HotBridgeLoopSession (the same members, served by
// this thread's event loop, no watcher thread); --spin MICROSECONDS is its
// spin after each answer.
//
// With --throughput two peer processes share the region, one per slot, and
// each publishes into its slot again as soon as its answer is back, so both
// slots are in flight at once; the figure is answered packets per second.
const { parseArgs, cpuMeter, fail } = require('./common');
const { wholeNumber } = require('../lib/cli');
const { echoOptions, answerChecksum, answerByteOffset, checkEchoes } = require('./peer_echo');
const { addon, extras, makeBridgeResources } = require('../../test/js/support/helpers');
const { startPeer, answerEcho } = require('../../test/js/support/peer');

async function main() {
  const args = parseArgs(process.argv.slice(2), {
    throughput: { type: 'boolean' },
    loop: { type: 'boolean' },
    spin: { type: 'string' },
  });
  const { throughput } = args;
  const spinMicroseconds = wholeNumber(args, 'spin', 0);
  const resources = makeBridgeResources();
  const peers = [await startPeer(resources)];
  if (throughput) peers.push(await startPeer(resources));
  const Session = args.loop ? extras.HotBridgeLoopSession : addon.HotBridgeSession;
  const session = new Session(resources.options());
  const view = new Uint8Array(session.getMappingBuffer());
  const answer = args.bytes ? answerChecksum : answerEcho;
  let answered = 0;
  session.start(
    (slot) => {
      if (!session.claimSlot(slot)) return;
      answer(view, slot);
      // A deliberately wrong answer, to prove that the peer's check bites.
      if (answered++ === args.faultEcho) view[answerByteOffset(slot, args)] ^= 0xff;
      session.signalResult(slot);
    },
    (code) => fail(new Error(`hot bridge status ${code}`)),
    ...(args.loop ? [{ spinMicroseconds }] : []),
  );

  const echo = (peer, slot, count, samples) => peer.echo(echoOptions(count, slot, args, samples));
  let echoChecked = 0;
  let line;
  if (!throughput) {
    const [peer] = peers;
    if (args.warmup > 0) echoChecked += checkEchoes(await echo(peer, 0, args.warmup, false), args.warmup);
    const cpu = cpuMeter(() => [process.pid, peer.child.pid]);
    cpu.begin();
    const reply = await echo(peer, 0, args.count, true);
    const cpuNs = cpu.end();
    echoChecked += checkEchoes(reply, args.count);
    line = { roundTrips: args.count, echoChecked, cpuNs, samplesNs: reply.samplesNs };
  } else {
    const both = (count) => Promise.all(peers.map((peer, slot) => echo(peer, slot, count, false)));
    if (args.warmup > 0) {
      for (const reply of await both(args.warmup)) echoChecked += checkEchoes(reply, args.warmup);
    }
    const start = process.hrtime.bigint();
    const replies = await both(args.count);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    for (const reply of replies) echoChecked += checkEchoes(reply, args.count);
    line = {
      packets: args.count * peers.length,
      echoChecked,
      seconds,
      packetsPerSecond: (args.count * peers.length) / seconds,
    };
  }
  await Promise.all(peers.map((peer) => peer.stop()));
  session.close();
  process.stdout.write(JSON.stringify(line) + '\n');
}

main().catch(fail);
