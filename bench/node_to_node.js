'use strict';
// Node.js to Node.js (docs/benchmarks.md, "Node.js to Node.js"). A
// HotBridgePeer in a peer process started with spawnPeer sends packets of
// 8 B to 384 KiB to the host, which answers each with its checksum over
// every byte: through the bridge served by the host's `start` (a session on
// its main thread) and by a HotBridgeWaiter in a worker thread, and, between
// the same two processes, through child_process IPC and a `net` socket (Unix
// socket; a named pipe on Windows). The peer times each round trip and checks
// every answer; CPU time is both processes' over the measured round trips.
//
//   node bench/node_to_node.js [--count N] [--warmup N] [--rounds N] [--sizes 8,64,...]
//   node bench/node_to_node.js --aggregate [--peers 1,2,4,8] [--count N]
//
// The bridge's packets may fill the whole slot body (384 KiB), so they use
// the reference peer's checksum agreement (bench/variants/peer_echo.js):
// the length at header +8, the checksum answered at header +16. A session
// and a waiter cannot share one peer's handles, so `start` is measured with
// one peer process and the waiter with another; IPC and `net` run between
// the host and the first. --aggregate runs 1, 2, 4 and 8 reference peers at
// once, each echoing 64-byte packets, served by sessions on the main thread
// or by as many waiters in workers, and reports the round trips per second
// of all of them together.
const { Worker, isMainThread, workerData, parentPort } = require('node:worker_threads');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const { HotBridgePeer, HotBridgeSession, HotBridgeWaiter, spawnPeer, layout } = require('..');
const { checksum, Packet, readAnswers, readPackets, frame, fail } = require('./variants/common');
const { answerChecksum } = require('./variants/peer_echo');
const { summarize, overRounds } = require('./lib/stats');
const { readCommandLine, wholeNumber, wholeNumbers } = require('./lib/cli');

const CHECKSUM_HEADER_OFFSET = 16;
const TIMEOUT_MS = 10000;
const TRANSPORTS = ['start', 'waiter', 'ipc', 'net'];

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
  peers: string,
});

// ---- the peer process ----

function runPeer() {
  const peer = HotBridgePeer.fromEnvironment();
  const view = new Uint8Array(peer.getMappingBuffer());
  const data = new DataView(view.buffer);
  const header = layout.regionHeaderSize;
  const body = header + layout.slotHeaderSize;
  let onIpcAnswer = null;

  // The bridge's loop, synchronous: the peer does nothing else meanwhile.
  function bridgeTrips(packet, count) {
    view.set(packet.buffer, body);
    data.setUint32(header + layout.packetLengthOffset, packet.buffer.length, true);
    const samples = new Float64Array(count);
    for (let i = 0; i < count; i++) {
      const expected = packet.stamp(i);
      view.set(packet.tail, body + packet.buffer.length - 8);
      const start = process.hrtime.bigint();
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

  async function trips({ transport, bytes, count, where }) {
    const packet = new Packet(bytes);
    if (transport === 'start' || transport === 'waiter') return bridgeTrips(packet, count);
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

function runWaiter() {
  const waiter = new HotBridgeWaiter(workerData.options);
  const view = new Uint8Array(waiter.getMappingBuffer());
  parentPort.postMessage('serving');
  for (;;) {
    // -1 once worker.terminate() has begun.
    const slot = waiter.waitSlot(-1);
    if (slot < 0) break;
    if (!waiter.claimSlot(slot)) continue;
    workerData.echo ? answerEchoIn(view, slot) : answerChecksum(view, slot);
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

// ---- the host ----

// How long each of the session's answers took (the checksum over the
// packet in place), since the last run began.
let answerNs = [];

// The host's side of one peer's bridge: a started session, or a waiter in a
// worker built from the objects' handles.
async function serve(objects, how, { echo = false } = {}) {
  if (how === 'start') {
    const session = new HotBridgeSession(objects);
    objects.close();
    const view = new Uint8Array(session.getMappingBuffer());
    session.start(
      (slot) => {
        if (!session.claimSlot(slot)) return;
        const start = process.hrtime.bigint();
        echo ? answerEchoIn(view, slot) : answerChecksum(view, slot);
        answerNs.push(Number(process.hrtime.bigint() - start));
        session.signalResult(slot);
      },
      (code) => code === 15 || fail(new Error(`hot bridge status ${code}`)),
    );
    return async () => session.close();
  }
  const worker = new Worker(__filename, { workerData: { options: objects.toOptions(), echo } });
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
  child.on('message', (message) => {
    if (ArrayBuffer.isView(message)) return child.send(checksum(message));
    return done(message);
  });
  const where =
    process.platform === 'win32'
      ? `\\\\?\\pipe\\qhb-node-to-node-${process.pid}-${child.pid}`
      : path.join(os.tmpdir(), `qhb-node-to-node-${process.pid}-${child.pid}.sock`);
  const server = net.createServer((socket) => {
    readPackets(socket, netBytes, (sum) => socket.write(frame(sum)));
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(where, resolve));
  return {
    async run(transport, bytes, count) {
      netBytes = bytes;
      answerNs = [];
      const before = process.cpuUsage();
      const reply = await new Promise((resolve) => {
        done = resolve;
        child.send({ transport, bytes, count, where });
      });
      const host = process.cpuUsage(before);
      const answerUs = answerNs.length ? summarize(answerNs).medianNs / 1e3 : NaN;
      return { ...reply, cpuUs: reply.cpuUs + host.user + host.system, answerUs };
    },
    async close() {
      child.send({ op: 'exit' });
      await new Promise((resolve) => child.once('exit', resolve));
      server.close();
      await stop();
    },
  };
}

async function payloads() {
  const count = wholeNumber(flags, 'count', 2000, 1);
  const warmup = wholeNumber(flags, 'warmup', 200);
  const rounds = wholeNumber(flags, 'rounds', 3, 1);
  const sizes = wholeNumbers(flags, 'sizes', [8, 64, 4096, 65536, 393216], 1);
  const peers = { start: await startNodePeer('start'), waiter: await startNodePeer('waiter') };
  const peerOf = (transport) => (transport === 'waiter' ? peers.waiter : peers.start);
  const results = {};
  for (const bytes of sizes) {
    // Big packets take long: fewer of them, as the main bench does.
    const n = Math.max(100, Math.round(count / Math.max(1, Math.log2(bytes / 32))));
    for (let round = 0; round < rounds; round++) {
      for (const transport of TRANSPORTS.slice().sort(() => Math.random() - 0.5)) {
        await peerOf(transport).run(transport, bytes, warmup);
        const r = await peerOf(transport).run(transport, bytes, n);
        const key = `${transport}@${bytes}`;
        (results[key] ||= []).push({
          medianUs: r.medianNs / 1e3,
          p99Us: r.p99Ns / 1e3,
          cpuUs: r.cpuUs / n,
          answerUs: r.answerUs,
        });
      }
    }
  }
  await peers.start.close();
  await peers.waiter.close();
  // Ratios are taken within each round, where the transports ran side by
  // side, then their median over rounds with the range.
  const rows = sizes.map((bytes) => {
    const runs = (transport) => results[`${transport}@${bytes}`];
    const of = (transport, field) => overRounds(runs(transport).map((r) => r[field])).median;
    const ratio = (transport) => overRounds(runs(transport).map((r, i) => r.medianUs / runs('start')[i].medianUs));
    return {
      bytes,
      checksumUs: of('start', 'answerUs'),
      ipcRatio: ratio('ipc'),
      netRatio: ratio('net'),
      ...Object.fromEntries(
        TRANSPORTS.flatMap((t) => [
          [t, of(t, 'medianUs')],
          [`${t}Cpu`, of(t, 'cpuUs')],
        ]),
      ),
    };
  });
  const f = (us) => (us >= 100 ? us.toFixed(0) : us.toFixed(1));
  console.log(
    `| packet | start | waiter | IPC | net | IPC ÷ start | net ÷ start | CPU per round trip: start / waiter / IPC / net | the host's checksum in start's round trip |`,
  );
  console.log('| --- | --- | --- | --- | --- | --- | --- | --- | --- |');
  for (const r of rows) {
    console.log(
      `| ${formatBytes(r.bytes)} | ${f(r.start)} µs | ${f(r.waiter)} µs | ${f(r.ipc)} µs | ${f(r.net)} µs | ` +
        `${ratioText(r.ipcRatio)} | ${ratioText(r.netRatio)} | ` +
        `${f(r.startCpu)} / ${f(r.waiterCpu)} / ${f(r.ipcCpu)} / ${f(r.netCpu)} µs | ${f(r.checksumUs)} µs |`,
    );
  }
}

const ratioText = ({ median, min, max }) => `${median.toFixed(2)}× (${min.toFixed(2)}–${max.toFixed(2)})`;

function formatBytes(bytes) {
  return bytes >= 1024 ? `${bytes / 1024} KiB` : `${bytes} B`;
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
else (flags.aggregate ? aggregate() : payloads()).catch(fail);
