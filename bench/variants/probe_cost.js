'use strict';
// What an RttSession costs: the CPU time its sampling thread spends per
// cycle (probe, publication and the one sleep between cycles), for echo and
// for the TCP statistics of an own connection, both toward 127.0.0.1; and the
// JavaScript-side cost of read().
//
//   node probe_cost.js --method icmp|estats [--cycles N] [--reads N]
//
// On Linux the sampling thread is told apart from node's own threads as the
// one thread that construction added, and its CPU time is read from
// /proc/self/task/TID/schedstat (nanoseconds). Elsewhere the process's CPU
// time is compared with that of an idle stretch of the same length.
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const { releaseDir } = require('../lib/paths');
const { readCommandLine, wholeNumber } = require('../lib/cli');
const { RttSession } = require(path.join(releaseDir, 'quorvelle_hot_bridge.node'));

function parseArgs(argv) {
  const { values } = readCommandLine(argv, {
    method: { type: 'string', default: 'icmp' },
    cycles: { type: 'string' },
    reads: { type: 'string' },
  });
  const args = {
    method: values.method,
    cycles: wholeNumber(values, 'cycles', 30, 1),
    reads: wholeNumber(values, 'reads', 1000000, 1),
  };
  if (!['icmp', 'estats'].includes(args.method)) throw new Error('--method is icmp or estats');
  return args;
}

function threadIds() {
  if (process.platform !== 'linux') return null;
  return new Set(fs.readdirSync('/proc/self/task'));
}

// Time the thread spent on a CPU (nanoseconds) and how many times it was
// scheduled in, from its schedstat line.
function threadStat(tid) {
  const [runNs, , slices] = fs.readFileSync(`/proc/self/task/${tid}/schedstat`, 'utf8').split(' ').map(Number);
  return { cpuNs: runNs, slices };
}

function processCpuNs() {
  const { user, system } = process.cpuUsage();
  return (user + system) * 1000;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A local server and the host's own connection to it, for the statistics probe.
async function ownConnection() {
  const accepted = [];
  const server = net.createServer((socket) => accepted.push(socket));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  const client = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => client.once('connect', resolve).once('error', reject));
  // Some traffic, so that the kernel has measured a round trip.
  client.on('data', () => {});
  for (let i = 0; i < 20; i++) {
    client.write('x');
    await sleep(5);
  }
  return {
    port,
    close() {
      client.destroy();
      for (const socket of accepted) socket.destroy();
      server.close();
    },
  };
}

async function waitForAttempts(session, target, limitMs) {
  const deadline = Date.now() + limitMs;
  while (session.attempts() < target) {
    if (Date.now() > deadline) throw new Error(`only ${session.attempts()} cycles of ${target} in ${limitMs} ms`);
    await sleep(10);
  }
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const connection = args.method === 'estats' ? await ownConnection() : null;
  const pollIntervalMs = 100;
  const options = { remoteAddr: '127.0.0.1', method: args.method, pollIntervalMs, icmpTimeoutMs: 200 };
  if (connection) options.remotePort = connection.port;

  const before = threadIds();
  let session;
  try {
    session = new RttSession(options);
  } catch (error) {
    // A build without the probe, or a machine that refuses echo sockets: the
    // bench reports the method as not measured, with the reason.
    if (connection) connection.close();
    process.stdout.write(JSON.stringify({ method: args.method, unavailable: error.message }) + '\n');
    return;
  }
  const added = before ? [...threadIds()].filter((tid) => !before.has(tid)) : [];
  const tid = added.length === 1 ? added[0] : null;
  const cpuNow = () => (tid ? threadStat(tid) : { cpuNs: processCpuNs(), slices: NaN });

  // A reading between two cycles: just after a cycle began, once its probe
  // (a loopback exchange, well under the settle time) is done, so that the
  // counters and the CPU time of a whole number of cycles are compared.
  const settleMs = 50;
  const limitMs = 30000 + args.cycles * 1000;
  const between = async (target) => {
    await waitForAttempts(session, target, limitMs);
    await sleep(settleMs);
    return { attempts: session.attempts(), successes: session.successes(), ...cpuNow(), at: process.hrtime.bigint() };
  };
  // The first cycle starts the count; the start-up of statistics is not a cycle.
  const first = await between(1);
  const last = await between(first.attempts + args.cycles);
  const cycles = last.attempts - first.attempts;
  let cpuNs = last.cpuNs - first.cpuNs;
  const wallNs = Number(last.at - first.at);
  const samples = last.successes - first.successes;
  const sourceMode = session.sourceMode();
  const lastError = session.lastError();

  // JavaScript side of read(): a tight loop after a warm-up.
  for (let i = 0; i < 100000; i++) session.read();
  const readStart = process.hrtime.bigint();
  let lastRead = null;
  for (let i = 0; i < args.reads; i++) lastRead = session.read();
  const readNs = Number(process.hrtime.bigint() - readStart) / args.reads;

  session.stop();
  if (connection) connection.close();

  let measuredBy = 'sampling thread (schedstat)';
  if (!tid) {
    // The process as a whole, less what it spends idle over the same time.
    const idleStart = processCpuNs();
    await sleep(wallNs / 1e6);
    cpuNs -= processCpuNs() - idleStart;
    measuredBy = 'process CPU time less an idle stretch';
  }
  process.stdout.write(
    JSON.stringify({
      method: args.method,
      cycles,
      samples,
      sourceMode,
      lastError,
      lastRead,
      cpuNsPerCycle: cpuNs / cycles,
      wakeupsPerCycle: (last.slices - first.slices) / cycles,
      wallMsPerCycle: wallNs / 1e6 / cycles,
      pollIntervalMs,
      readNs,
      measuredBy,
    }) + '\n',
  );
}

main().catch((error) => {
  process.stderr.write(`${error.stack || error}\n`);
  process.exit(1);
});
