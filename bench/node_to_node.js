'use strict';
// Node.js to Node.js (docs/benchmarks.md, "Node.js to Node.js"). A
// HotBridgePeer in a peer process started with spawnPeer sends packets of
// 8 B to 384 KiB to the host, which does the same work over each (`touch`:
// one byte per page; `sum`: every 32-bit word) and answers 32 bits: through
// the bridge served by the host's `start` (a session on its main thread), by
// a HotBridgeLoopSession (the main thread's own event loop) and by a
// HotBridgeWaiter in a worker thread, and, between the same two
// processes, through child_process IPC and a `net` socket (Unix socket; a
// named pipe on Windows). Every way moves the whole packet into the other
// process each round trip: the bridge's sender copies it into the slot. The
// peer times each round trip and checks every answer; CPU time is both
// processes' over the measured round trips. Unpinned, then (Linux) pinned to
// one CPU with taskset, in one run.
//
//   node bench/node_to_node.js [--count N] [--warmup N] [--rounds N] [--sizes 8,64,...]
//       [--works touch,sum] [--placement both|unpinned|pinned] [--cpu N]
//   node bench/node_to_node.js --aggregate [--peers 1,2,4,8] [--count N]
//
// The bridge's packets may fill the whole slot body (384 KiB), so they use
// the reference peer's checksum agreement (bench/variants/peer_echo.js):
// the length at header +8, the answer at header +16. Two hosts cannot share
// one peer's handles, so `start`, the loop session and the waiter are each
// measured with a peer process of their own; IPC and `net` run between the
// host and the first. --aggregate runs 1, 2, 4 and 8 reference peers at once,
// each echoing 64-byte packets, served by sessions on the main thread or by
// as many waiters in workers, and reports the round trips per second of all
// of them together.
const { Worker, isMainThread, workerData, parentPort } = require('node:worker_threads');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const { HotBridgeLoopSession, HotBridgePeer, HotBridgeSession, HotBridgeWaiter, spawnPeer, layout } = require('..');
const { readAnswers, frame, fail } = require('./variants/common');
const { summarize, overRounds } = require('./lib/stats');
const { readCommandLine, wholeNumber, wholeNumbers } = require('./lib/cli');

const CHECKSUM_HEADER_OFFSET = 16;
const PAGE = 4096;
const TIMEOUT_MS = 10000;
const TRANSPORTS = ['start', 'loop', 'waiter', 'ipc', 'net'];
const BRIDGE_HOSTS = ['start', 'loop', 'waiter'];

// --peer: this process is the peer; --aggregate: the table of many peers
// instead of the payload table.
const string = { type: 'string' };
const { values: flags } = readCommandLine(process.argv.slice(2), {
  peer: { type: 'boolean' },
  aggregate: { type: 'boolean' },
  count: string,
  warmup: string,
  rounds: string,
  sizes: string,
  works: string,
  placement: string,
  cpu: string,
  'pinned-child': { type: 'boolean' },
  peers: string,
});

// ---- what every transport's receiver does with a packet ----

// The receiver's work over the packet at view[offset, offset + length),
// answered as 32 bits: `touch` reads one byte per 4 KiB page (the first
// word whole, where the sender's sequence number is), `sum` adds every
// 32-bit word. `offset` is a multiple of 4.
function work(kind, view, offset, length) {
  const words = new Uint32Array(view.buffer, view.byteOffset + offset, length >>> 2);
  let total = words[0];
  if (kind === 'sum') {
    for (let i = 1; i < words.length; i++) total += words[i];
  } else {
    for (let at = PAGE; at < length; at += PAGE) total += view[offset + at];
  }
  return total >>> 0;
}

// A packet of `bytes` bytes: a fixed filler, the round trip's sequence
// number in its first 8 bytes; the sender knows each packet's answer.
class WorkPacket {
  constructor(bytes, kind) {
    this.buffer = new Uint8Array(bytes);
    for (let i = 8; i < bytes; i++) this.buffer[i] = (i * 7 + 3) & 0xff;
    this.words = new Uint32Array(this.buffer.buffer);
    this.base = work(kind, this.buffer, 0, bytes);
  }

  // Puts `seq` into the packet; answers what the receiver must answer.
  stamp(seq) {
    this.words[0] = seq;
    return (this.base + seq) >>> 0;
  }
}

// A receiver's view of a whole packet, aligned for the word loop: the
// bytes where they are when they can be, else copied into `scratch`.
function aligned(bytes, scratch) {
  if (bytes.byteOffset % 4 === 0) return bytes;
  scratch.set(bytes);
  return scratch;
}

// ---- the peer process ----

function runPeer() {
  const peer = HotBridgePeer.fromEnvironment();
  const view = new Uint8Array(peer.getMappingBuffer());
  const data = new DataView(view.buffer);
  const header = layout.regionHeaderSize;
  const body = header + layout.slotHeaderSize;
  let onIpcAnswer = null;

  // The bridge's loop, synchronous: the peer does nothing else meanwhile.
  // The sender copies the whole packet into the slot each round trip, as
  // IPC and `net` hand theirs to the kernel.
  function bridgeTrips(packet, count) {
    data.setUint32(header + layout.packetLengthOffset, packet.buffer.length, true);
    const samples = new Float64Array(count);
    for (let i = 0; i < count; i++) {
      const expected = packet.stamp(i);
      const start = process.hrtime.bigint();
      view.set(packet.buffer, body);
      peer.announce(0);
      const state = peer.waitResult(0, TIMEOUT_MS);
      samples[i] = Number(process.hrtime.bigint() - start);
      const answer = data.getUint32(header + CHECKSUM_HEADER_OFFSET, true);
      if (state !== layout.stateAnswered || answer !== expected) {
        throw new Error(`bridge: round trip ${i} answered ${answer} in state ${state}, not ${expected}`);
      }
    }
    return samples;
  }

  // One message in flight over a stream or IPC: `send` sends the packet,
  // the returned function takes each answer.
  function streamTrips(packet, count, send, subscribe) {
    return new Promise((resolve, reject) => {
      const samples = new Float64Array(count);
      let i = 0;
      let start = 0n;
      let expected = 0;
      const next = () => {
        if (i === count) return resolve(samples);
        expected = packet.stamp(i);
        start = process.hrtime.bigint();
        send();
      };
      subscribe((answer) => {
        samples[i] = Number(process.hrtime.bigint() - start);
        if (answer !== expected) return reject(new Error(`round trip ${i} answered ${answer}, not ${expected}`));
        i++;
        next();
      });
      next();
    });
  }

  async function trips({ transport, bytes, kind, count, where }) {
    const packet = new WorkPacket(bytes, kind);
    if (BRIDGE_HOSTS.includes(transport)) return bridgeTrips(packet, count);
    if (transport === 'ipc') {
      return streamTrips(
        packet,
        count,
        () => process.send(packet.buffer),
        (take) => (onIpcAnswer = take),
      );
    }
    const socket = net.connect(where);
    await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
    try {
      return await streamTrips(
        packet,
        count,
        () => socket.write(packet.buffer),
        (take) => readAnswers(socket, take),
      );
    } finally {
      socket.end();
    }
  }

  process.on('message', (message) => {
    if (typeof message === 'number') return onIpcAnswer(message);
    if (message.op === 'exit') {
      peer.close();
      process.disconnect();
      return undefined;
    }
    const before = process.cpuUsage();
    return trips(message).then((samples) => {
      const cpu = process.cpuUsage(before);
      process.send({ op: 'done', ...summarize(samples), cpuUs: cpu.user + cpu.system });
    }, fail);
  });
}

// ---- the waiter in a worker of the host ----

// The work the host does, shared with the waiter's worker, which blocks in
// its wait and takes no messages: an index into WORKS.
const WORKS = ['touch', 'sum'];

function runWaiter() {
  const waiter = new HotBridgeWaiter(workerData.options);
  const view = new Uint8Array(waiter.getMappingBuffer());
  const kind = new Int32Array(workerData.kind);
  parentPort.postMessage('serving');
  for (;;) {
    // -1 once worker.terminate() has begun.
    const slot = waiter.waitSlot(-1);
    if (slot < 0) break;
    if (!waiter.claimSlot(slot)) continue;
    workerData.echo ? answerEchoIn(view, slot) : answerWork(view, slot, WORKS[kind[0]]);
    waiter.signalResult(slot);
  }
  waiter.close();
}

// The reference agreement's echo, for --aggregate.
function answerEchoIn(view, slot) {
  const data = new DataView(view.buffer);
  const header = layout.regionHeaderSize + slot * layout.slotStride;
  const body = header + layout.slotHeaderSize;
  const length = data.getUint32(header + layout.packetLengthOffset, true);
  view.copyWithin(body + layout.resultOffset, body + layout.packetOffset, body + layout.packetOffset + length);
  data.setUint32(header + layout.resultLengthOffset, length, true);
  view[header + layout.slotStateOffset] = layout.stateAnswered;
}

// The host's answer over the packet in place: the work's 32 bits at header
// +16 (the reference peer's checksum agreement), state 3.
function answerWork(view, slot, kind) {
  const data = new DataView(view.buffer);
  const header = layout.regionHeaderSize + slot * layout.slotStride;
  const body = header + layout.slotHeaderSize + layout.packetOffset;
  const length = data.getUint32(header + layout.packetLengthOffset, true);
  data.setUint32(header + CHECKSUM_HEADER_OFFSET, work(kind, view, body, length), true);
  data.setUint32(header + layout.resultLengthOffset, 4, true);
  view[header + layout.slotStateOffset] = layout.stateAnswered;
}

// The same work over IPC's and `net`'s packets, whose bytes the receiver
// holds already.
function receiverWork(kind, bytes, scratch) {
  return work(kind, aligned(bytes, scratch), 0, bytes.length);
}

// Packets of `size` bytes however the stream splits them: each whole in a
// chunk where it lies so, else gathered into one buffer.
function readWorkPackets(socket, size, kindOf, onAnswer) {
  const gathered = new Uint8Array(size);
  let have = 0;
  socket.on('data', (chunk) => {
    let at = 0;
    while (at < chunk.length) {
      if (have === 0 && chunk.length - at >= size) {
        onAnswer(receiverWork(kindOf(), chunk.subarray(at, at + size), gathered));
        at += size;
        continue;
      }
      const take = Math.min(size - have, chunk.length - at);
      gathered.set(chunk.subarray(at, at + take), have);
      have += take;
      at += take;
      if (have === size) {
        onAnswer(receiverWork(kindOf(), gathered, gathered));
        have = 0;
      }
    }
  });
}

// ---- the host ----

const hostKind = new Int32Array(new SharedArrayBuffer(4));
const kindNow = () => WORKS[hostKind[0]];

// The host's side of one peer's bridge: a started session or loop session,
// or a waiter in a worker built from the objects' handles.
async function serve(objects, how, { echo = false } = {}) {
  if (how === 'start' || how === 'loop') {
    const session = how === 'start' ? new HotBridgeSession(objects) : new HotBridgeLoopSession(objects);
    objects.close();
    const view = new Uint8Array(session.getMappingBuffer());
    session.start(
      (slot) => {
        if (!session.claimSlot(slot)) return;
        echo ? answerEchoIn(view, slot) : answerWork(view, slot, kindNow());
        session.signalResult(slot);
      },
      (code) => code === 15 || fail(new Error(`hot bridge status ${code}`)),
    );
    return async () => session.close();
  }
  const worker = new Worker(__filename, { workerData: { options: objects.toOptions(), echo, kind: hostKind.buffer } });
  objects.close();
  worker.on('error', fail);
  await new Promise((resolve) => worker.once('message', resolve));
  return () => worker.terminate();
}

async function startNodePeer(how) {
  const { objects, child } = await spawnPeer(process.execPath, [__filename, '--peer'], {
    returnObjects: true,
    stdio: ['ipc', 'inherit', 'inherit'],
    serialization: 'advanced',
  });
  const stop = await serve(objects, how);
  let done = null;
  let netBytes = 0;
  let scratch = new Uint8Array(8);
  child.on('message', (message) => {
    if (ArrayBuffer.isView(message)) {
      if (scratch.length !== message.length) scratch = new Uint8Array(message.length);
      return child.send(receiverWork(kindNow(), message, scratch));
    }
    return done(message);
  });
  const where =
    process.platform === 'win32'
      ? `\\\\?\\pipe\\qhb-node-to-node-${process.pid}-${child.pid}`
      : path.join(os.tmpdir(), `qhb-node-to-node-${process.pid}-${child.pid}.sock`);
  const server = net.createServer((socket) => {
    readWorkPackets(socket, netBytes, kindNow, (answer) => socket.write(frame(answer)));
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(where, resolve));
  return {
    async run(transport, bytes, kind, count) {
      netBytes = bytes;
      hostKind[0] = WORKS.indexOf(kind);
      const before = process.cpuUsage();
      const reply = await new Promise((resolve) => {
        done = resolve;
        child.send({ transport, bytes, kind, count, where });
      });
      const host = process.cpuUsage(before);
      return { ...reply, cpuUs: reply.cpuUs + host.user + host.system };
    },
    async close() {
      child.send({ op: 'exit' });
      await new Promise((resolve) => child.once('exit', resolve));
      server.close();
      await stop();
    },
  };
}

// One table per work: every transport at every size, in rounds whose order
// of transports is shuffled; ratios taken within each round.
async function payloads() {
  const count = wholeNumber(flags, 'count', 2000, 1);
  const warmup = wholeNumber(flags, 'warmup', 200);
  const rounds = wholeNumber(flags, 'rounds', 3, 1);
  const sizes = wholeNumbers(flags, 'sizes', [8, 64, 4096, 65536, 393216], 1);
  const works = (flags.works || 'touch,sum').split(',');
  for (const kind of works) if (!WORKS.includes(kind)) fail(new Error(`--works: ${kind} is not one of ${WORKS}`));
  if (sizes.some((bytes) => bytes < 8 || bytes % 4 !== 0 || bytes > layout.slotBodySize)) {
    fail(new Error(`--sizes: each a multiple of 4 from 8 to ${layout.slotBodySize}`));
  }
  const peers = {};
  for (const how of BRIDGE_HOSTS) peers[how] = await startNodePeer(how);
  const peerOf = (transport) => peers[transport] || peers.start;
  const tables = [];
  for (const kind of works) {
    const results = {};
    for (const bytes of sizes) {
      // Big packets take long: fewer of them, as the main bench does.
      const n = Math.max(100, Math.round(count / Math.max(1, Math.log2(bytes / 32))));
      for (let round = 0; round < rounds; round++) {
        for (const transport of TRANSPORTS.slice().sort(() => Math.random() - 0.5)) {
          await peerOf(transport).run(transport, bytes, kind, warmup);
          const r = await peerOf(transport).run(transport, bytes, kind, n);
          (results[`${transport}@${bytes}`] ||= []).push({ medianUs: r.medianNs / 1e3, cpuUs: r.cpuUs / n });
        }
      }
    }
    tables.push({ kind, rows: sizes.map((bytes) => tableRow(results, bytes)) });
  }
  for (const peer of Object.values(peers)) await peer.close();
  return tables;
}

function tableRow(results, bytes) {
  const runs = (transport) => results[`${transport}@${bytes}`];
  const of = (transport, field) => overRounds(runs(transport).map((r) => r[field])).median;
  const ratio = (transport, over) => overRounds(runs(transport).map((r, i) => r.medianUs / runs(over)[i].medianUs));
  return {
    bytes,
    netOverStart: ratio('net', 'start'),
    ipcOverStart: ratio('ipc', 'start'),
    netOverLoop: ratio('net', 'loop'),
    ipcOverLoop: ratio('ipc', 'loop'),
    netOverWaiter: ratio('net', 'waiter'),
    ...Object.fromEntries(
      TRANSPORTS.flatMap((t) => [
        [t, of(t, 'medianUs')],
        [`${t}Cpu`, of(t, 'cpuUs')],
      ]),
    ),
  };
}

function printTables(placement, tables) {
  const f = (us) => (us >= 100 ? us.toFixed(0) : us.toFixed(1));
  for (const { kind, rows } of tables) {
    console.log(`\n${placement}, receiver work \`${kind}\`:\n`);
    console.log(
      '| packet | start | loop | waiter | IPC | net | net ÷ start | IPC ÷ start | net ÷ loop | IPC ÷ loop | net ÷ waiter | CPU per round trip: start / loop / waiter / IPC / net |',
    );
    console.log('| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |');
    for (const r of rows) {
      console.log(
        `| ${formatBytes(r.bytes)} | ${f(r.start)} µs | ${f(r.loop)} µs | ${f(r.waiter)} µs | ${f(r.ipc)} µs | ` +
          `${f(r.net)} µs | ${ratioText(r.netOverStart)} | ${ratioText(r.ipcOverStart)} | ` +
          `${ratioText(r.netOverLoop)} | ${ratioText(r.ipcOverLoop)} | ${ratioText(r.netOverWaiter)} | ` +
          `${f(r.startCpu)} / ${f(r.loopCpu)} / ${f(r.waiterCpu)} / ${f(r.ipcCpu)} / ${f(r.netCpu)} µs |`,
      );
    }
  }
}

const ratioText = ({ median, min, max }) => `${median.toFixed(2)}× (${min.toFixed(2)}–${max.toFixed(2)})`;

function formatBytes(bytes) {
  return bytes >= 1024 ? `${bytes / 1024} KiB` : `${bytes} B`;
}

// Unpinned here, then pinned: this program again under `taskset -c CPU`,
// every process and thread of it on that one CPU.
async function placements() {
  const which = flags.placement || (process.platform === 'linux' ? 'both' : 'unpinned');
  if (!['both', 'unpinned', 'pinned'].includes(which)) fail(new Error('--placement: both, unpinned or pinned'));
  if (which !== 'pinned') printTables('Unpinned', await payloads());
  if (which === 'unpinned') return;
  if (flags['pinned-child']) {
    process.stdout.write(`${JSON.stringify(await payloads())}\n`);
    return;
  }
  const cpu = flags.cpu ?? String(os.availableParallelism() - 1);
  const args = process.argv.slice(2).filter((arg, i, all) => arg !== '--placement' && all[i - 1] !== '--placement');
  const { spawnSync } = require('node:child_process');
  const run = spawnSync('taskset', ['-c', cpu, process.execPath, __filename, ...args, '--pinned-child'], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'inherit'],
    maxBuffer: 1 << 24,
  });
  if (run.error || run.status !== 0) fail(new Error(`taskset -c ${cpu}: ${run.error || `exit ${run.status}`}`));
  printTables(`Pinned to CPU ${cpu}`, JSON.parse(run.stdout.trim().split('\n').pop()));
}

async function aggregate() {
  const { Peer, PEER_PATH } = require('../test/js/support/peer');
  const { PEER_HANDLE_FLAGS } = require('../lib/spawn_peer');
  const count = wholeNumber(flags, 'count', 20000, 1);
  const counts = wholeNumbers(flags, 'peers', [1, 2, 4, 8], 1);
  console.log('| peers | start on the main thread | waiters in workers |');
  console.log('| --- | --- | --- |');
  for (const n of counts) {
    const perSecond = {};
    for (const how of ['start', 'waiter']) {
      const started = await Promise.all(
        Array.from({ length: n }, async () => {
          const { objects, child } = await spawnPeer(PEER_PATH, PEER_HANDLE_FLAGS, { returnObjects: true });
          const peer = new Peer(child);
          await peer.ready;
          return { peer, stop: await serve(objects, how, { echo: true }) };
        }),
      );
      await Promise.all(started.map(({ peer }) => peer.echo({ count: 500, slots: '0', bytes: 64 })));
      const begin = process.hrtime.bigint();
      const runs = await Promise.all(started.map(({ peer }) => peer.echo({ count, slots: '0', bytes: 64 })));
      const seconds = Number(process.hrtime.bigint() - begin) / 1e9;
      for (const run of runs) if (run.ok !== count) throw new Error(`aggregate: ${run.ok} of ${count} echoed`);
      perSecond[how] = (n * count) / seconds;
      for (const { peer, stop } of started) {
        await peer.stop();
        await stop();
      }
    }
    const f = (x) => Math.round(x).toLocaleString('en-US');
    console.log(
      `| ${n} | ${f(perSecond.start)} | ${f(perSecond.waiter)} (${(perSecond.waiter / perSecond.start).toFixed(2)}×) |`,
    );
  }
}

if (!isMainThread) runWaiter();
else if (flags.peer) runPeer();
else (flags.aggregate ? aggregate() : placements()).catch(fail);
