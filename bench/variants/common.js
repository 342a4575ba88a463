'use strict';
// What every round-trip variant shares: its command line, the clock, the echo
// check, the packet and its checksum, the CPU time of the processes taking
// part, and the one JSON line it prints for the bench runner.
//
// Command line: --count N (measured round trips), --warmup N (round trips run
// first and not recorded), --bytes N (0: the sequence number alone is sent
// back; otherwise a packet of N bytes goes to the answering side, whose
// JavaScript reads every byte and answers with the packet's checksum),
// --idle-ms N (the sending side rests that long before each round trip),
// --fault-echo K (the answering side answers round trip K wrong; used to
// prove that a mismatch ends the run).
// A variant's own flags are `own` (util.parseArgs's options); their values
// come back under their names beside the shared ones.
const fs = require('node:fs');
const { readCommandLine, wholeNumber } = require('../lib/cli');

const SHARED = ['count', 'warmup', 'bytes', 'idle-ms', 'fault-echo'];

function parseArgs(argv, own = {}) {
  const { values } = readCommandLine(argv, {
    ...Object.fromEntries(SHARED.map((name) => [name, { type: 'string' }])),
    ...own,
  });
  const args = {
    count: wholeNumber(values, 'count', 20000),
    warmup: wholeNumber(values, 'warmup', 2000),
    bytes: wholeNumber(values, 'bytes', 0),
    idleMs: wholeNumber(values, 'idle-ms', 0),
    faultEcho: wholeNumber(values, 'fault-echo', -1, -1),
  };
  for (const name of Object.keys(own)) args[name] = values[name];
  if (args.bytes !== 0 && args.bytes < 8) throw new Error('--bytes is 0 or at least 8');
  return args;
}

// The checksum the answering side computes over every byte of a packet:
// 32-bit FNV-1a, continued from `state` (the offset basis for a new one).
const FNV_BASIS = 0x811c9dc5;
function checksum(bytes, state = FNV_BASIS) {
  let h = state;
  for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 0x01000193);
  return h >>> 0;
}

// A packet of `bytes` bytes: a fixed filler, then the round trip's sequence
// number (8 bytes, little-endian) at the end, so that the sender knows each
// packet's checksum from the filler's, continued over 8 bytes.
class Packet {
  constructor(bytes) {
    this.buffer = Buffer.alloc(bytes);
    for (let i = 0; i < bytes - 8; i++) this.buffer[i] = (i * 7 + 3) & 0xff;
    this.fillerState = checksum(this.buffer.subarray(0, bytes - 8));
    this.tail = this.buffer.subarray(bytes - 8);
  }

  // Puts `seq` into the packet; answers the packet's checksum.
  stamp(seq) {
    this.tail.writeBigUInt64LE(BigInt(seq));
    return checksum(this.tail, this.fillerState);
  }
}

// CPU time (user + system, nanoseconds) the processes `pids` have used so
// far, all their threads included: this process's from getrusage (threads
// that have ended count too), another's from each of its threads' schedstat
// on Linux; null where that cannot be read (another system, a process gone).
function cpuNsOf(pids) {
  if (process.platform !== 'linux') return null;
  let total = 0;
  for (const pid of pids) {
    if (pid === process.pid) {
      const { user, system } = process.cpuUsage();
      total += (user + system) * 1000;
      continue;
    }
    let tids;
    try {
      tids = fs.readdirSync(`/proc/${pid}/task`);
    } catch {
      return null;
    }
    for (const tid of tids) {
      try {
        total += Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
      } catch {
        // A thread that ended meanwhile; the others still count.
      }
    }
  }
  return total;
}

// The CPU time a stretch of work took in the processes `pids`: begin(),
// then end() answers nanoseconds, or null where it cannot be measured.
function cpuMeter(pids) {
  let start = null;
  return {
    begin() {
      start = cpuNsOf(pids());
    },
    end() {
      const now = cpuNsOf(pids());
      return start === null || now === null ? null : now - start;
    },
  };
}

// Sleeps the calling thread synchronously (a worker's main loop, say).
const restCell = new Int32Array(new SharedArrayBuffer(4));
function restSync(ms) {
  if (ms > 0) Atomics.wait(restCell, 0, 0, ms);
}

function nowNs() {
  return process.hrtime.bigint();
}

// Collects the measured round trips and counts every checked echo, warm-up
// included. A wrong echo throws: a broken path must not look fast.
// `pids` (optional): the processes taking part, whose CPU time over the
// measured round trips is reported.
class RoundTrips {
  constructor({ count, warmup }, pids = () => [process.pid]) {
    this.count = count;
    this.warmup = warmup;
    this.total = count + warmup;
    this.samplesNs = new Float64Array(count);
    this.done = 0;
    this.echoChecked = 0;
    this.cpu = cpuMeter(pids);
    this.cpuNs = null;
  }

  // Called before each round trip starts.
  starting() {
    if (this.done === this.warmup) this.cpu.begin();
  }

  get finished() {
    return this.done >= this.total;
  }

  record(startNs, endNs, sent, echoed) {
    if (echoed !== sent) {
      throw new Error(`echo mismatch at round trip ${this.done}: sent ${sent}, got ${echoed}`);
    }
    this.echoChecked++;
    if (this.done >= this.warmup) this.samplesNs[this.done - this.warmup] = Number(endNs - startNs);
    this.done++;
    if (this.done === this.total) this.cpuNs = this.cpu.end();
  }

  print(extra = {}) {
    const line = JSON.stringify({
      roundTrips: this.count,
      echoChecked: this.echoChecked,
      cpuNs: this.cpuNs,
      ...extra,
      samplesNs: Array.from(this.samplesNs),
    });
    process.stdout.write(line + '\n');
  }
}

// One message in flight between this process and an echoing child: `send`
// puts a sequence number (or, with a packet, the packet carrying it) on its
// way, `onEcho` takes each answer (the number, or the packet's checksum), and
// after the last one `finish` lets the child end and the figures are printed.
function pingPong(trips, child, send, finish, { packet = null, idleMs = 0 } = {}) {
  let seq = 0;
  let start = 0n;
  let expected = 0;
  const go = () => {
    trips.starting();
    start = nowNs();
    send(seq);
  };
  const next = () => {
    seq++;
    expected = packet ? packet.stamp(seq) : seq;
    if (idleMs > 0) setTimeout(go, idleMs);
    else go();
  };
  const onEcho = (echoed) => {
    const end = nowNs();
    try {
      trips.record(start, end, expected, echoed);
    } catch (error) {
      child.kill();
      fail(error);
    }
    if (!trips.finished) return next();
    finish();
    child.on('exit', () => trips.print());
  };
  return { start: next, onEcho };
}

// The echoing side's answer to round trip `index`: the number it was sent,
// unless this is the round trip chosen to be answered wrong.
function echoOf(value, index, faultEcho) {
  return index === faultEcho ? value + 1 : value;
}

// The answer to a packet: its checksum, or a wrong one for round trip `faultEcho`.
function answerOf(bytes, index, faultEcho) {
  const sum = checksum(bytes);
  return index === faultEcho ? (sum + 1) >>> 0 : sum;
}

const ANSWER_BYTES = 8;

// A stream's answers: whole 8-byte values however the stream splits or joins them.
function readAnswers(socket, onAnswer) {
  let pending = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    pending = pending.length === 0 ? chunk : Buffer.concat([pending, chunk]);
    while (pending.length >= ANSWER_BYTES) {
      onAnswer(Number(pending.readBigUInt64LE(0)));
      pending = pending.subarray(ANSWER_BYTES);
    }
  });
}

// Reads packets of `size` bytes however the stream splits them, checksumming
// each chunk as it comes; hands out each packet's checksum.
function readPackets(socket, size, onPacket) {
  let state = FNV_BASIS;
  let have = 0;
  socket.on('data', (chunk) => {
    let at = 0;
    while (at < chunk.length) {
      const take = Math.min(size - have, chunk.length - at);
      state = checksum(chunk.subarray(at, at + take), state);
      have += take;
      at += take;
      if (have === size) {
        onPacket(state >>> 0);
        state = FNV_BASIS;
        have = 0;
      }
    }
  });
}

function frame(value) {
  const buffer = Buffer.allocUnsafe(ANSWER_BYTES);
  buffer.writeBigUInt64LE(BigInt(value));
  return buffer;
}

function fail(error) {
  process.stderr.write(`${error && error.stack ? error.stack : error}\n`);
  process.exit(1);
}

module.exports = {
  parseArgs,
  nowNs,
  RoundTrips,
  pingPong,
  echoOf,
  answerOf,
  FNV_BASIS,
  checksum,
  Packet,
  cpuNsOf,
  cpuMeter,
  restSync,
  readAnswers,
  readPackets,
  frame,
  fail,
};
