'use strict';
// RttSession at scale: 1, 100, 1,000 and 2,000 sessions in one process, in a
// private network namespace (Linux, root), for each way of measuring:
//   icmp-raw       echo toward loopback targets on raw ICMP sockets
//   icmp-datagram  the same on ICMP datagram sockets
//   estats-own     the statistics of the process's own connections, one per
//                  session, each toward its own loopback address
//   estats-none    statistics sessions toward endpoints with no connection
//                  (start-up searches, then a search every cycle)
//   icmp-raw-waiting, icmp-datagram-waiting
//                  as icmp-raw and icmp-datagram, with as many sessions
//                  again toward addresses that never answer (routed
//                  through a veth pair into a second namespace that holds
//                  them and ignores echo requests), whose requests wait out
//                  icmpTimeoutMs (WAITING_TIMEOUT_MS) every cycle
// Each run is a fresh process. It reports its threads, RSS and CPU time over
// a measuring window, how long the JavaScript thread took to construct the
// sessions and to stop them all, the share of cycles that stored a sample,
// the readings outside the path's true range, and the threads' wake-ups per
// cycle; with waiting requests also how long a never-answered echo took
// (its cycle less the interval), against its time-out.
//
//   node bench/rtt_scale.js [--counts 1,100,1000,2000] [--modes a,b] [--window-ms 8000] [--out DIR]
//
// Writes DIR/rtt_scale.json and DIR/rtt_scale.svg (CPU against N) and prints
// the Markdown table; DIR is bench/results unless given.
const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const { releaseDir } = require('./lib/paths');
const { readCommandLine, wholeNumber, wholeNumbers, listOf } = require('./lib/cli');

const MODES = ['icmp-raw', 'icmp-datagram', 'estats-own', 'estats-none', 'icmp-raw-waiting', 'icmp-datagram-waiting'];
const POLL_INTERVAL_MS = 500;
const WAITING_TIMEOUT_MS = 700;
// The addresses that never answer, held by the second namespace.
const SILENT_NET = '10.255.0.0/16';
// Loopback round trips take microseconds: a right reading in whole
// milliseconds is 0 or 1 (the statistics round a measured figure up to 1).
const TRUE_RANGE_MS = [0, 1];

function parseArgs(argv) {
  const string = { type: 'string' };
  const { values } = readCommandLine(argv, {
    counts: string,
    modes: string,
    'window-ms': string,
    out: string,
    child: string,
    count: string,
  });
  const args = {
    counts: wholeNumbers(values, 'counts', [1, 100, 1000, 2000], 1),
    modes: listOf(values, 'modes', MODES),
    windowMs: wholeNumber(values, 'window-ms', 8000, 1),
    out: values.out ?? path.join(__dirname, 'results'),
    child: values.child,
    count: wholeNumber(values, 'count', undefined, 1),
  };
  for (const mode of args.modes) if (!MODES.includes(mode)) throw new Error(`unknown mode ${mode}`);
  return args;
}

// ---------------------------------------------------------------------------
// One run, inside the namespace

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The n-th loopback target: 127.0.x.y, a different one per session; the
// n-th silent one.
const target = (n) => `127.0.${(n + 1) >> 8}.${(n + 1) & 255}`;
const silentTarget = (n) => `10.255.${(n + 2) >> 8}.${(n + 2) & 255}`;

function threadCount() {
  return Number(/^Threads:\s+(\d+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
}

// Context switches of every thread of the process: each is a wake-up.
function wakeUps() {
  let total = 0;
  for (const tid of fs.readdirSync('/proc/self/task')) {
    try {
      const status = fs.readFileSync(`/proc/self/task/${tid}/status`, 'utf8');
      total += Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]);
      total += Number(/^nonvoluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]);
    } catch {
      // a thread that ended meanwhile
    }
  }
  return total;
}

async function listen(host) {
  const accepted = [];
  const server = net.createServer((socket) => accepted.push(socket));
  await new Promise((resolve) => server.listen(0, host, resolve));
  return { server, accepted, port: server.address().port };
}

async function runChild(mode, count, windowMs) {
  const { RttSession } = require(path.join(releaseDir, 'quorvelle_hot_bridge.node'));
  const clients = [];
  let listener = null;
  if (mode.startsWith('estats')) listener = await listen('0.0.0.0');
  if (mode === 'estats-own') {
    for (let i = 0; i < count; i++) {
      const client = net.connect(listener.port, target(i));
      await new Promise((resolve, reject) => client.once('connect', resolve).once('error', reject));
      clients.push(client);
    }
  }
  const options = (i) =>
    mode.startsWith('icmp')
      ? { remoteAddr: target(i), method: 'icmp', pollIntervalMs: POLL_INTERVAL_MS, icmpTimeoutMs: 1000 }
      : { remoteAddr: target(i), remotePort: listener.port, method: 'estats', pollIntervalMs: POLL_INTERVAL_MS };
  const threadsBefore = threadCount();
  const constructStart = process.hrtime.bigint();
  const sessions = [];
  for (let i = 0; i < count; i++) sessions.push(new RttSession(options(i)));
  const waiting = [];
  if (mode.endsWith('-waiting')) {
    for (let i = 0; i < count; i++) {
      waiting.push(
        new RttSession({
          remoteAddr: silentTarget(i),
          method: 'icmp',
          pollIntervalMs: POLL_INTERVAL_MS,
          icmpTimeoutMs: WAITING_TIMEOUT_MS,
        }),
      );
    }
  }
  const constructionMs = Number(process.hrtime.bigint() - constructStart) / 1e6;

  // Into the steady state: every own connection found, or a second.
  const settleUntil = Date.now() + (mode === 'estats-own' ? 15000 : 1000);
  while (Date.now() < settleUntil) {
    if (mode === 'estats-own' && sessions.every((s) => s.successes() >= 1)) break;
    await sleep(50);
  }
  if (mode !== 'estats-own') await sleep(Math.max(0, settleUntil - Date.now()));

  const sum = (f, of = sessions) => of.reduce((total, s) => total + f(s), 0);
  const waitingAttempts0 = sum((s) => s.attempts(), waiting);
  const attempts0 = sum((s) => s.attempts());
  const successes0 = sum((s) => s.successes());
  const wake0 = wakeUps();
  const cpu0 = process.cpuUsage();
  const wall0 = process.hrtime.bigint();
  let readings = 0;
  let outside = 0;
  // A few waiting sessions watched closely: when each begins a cycle.
  const watched = waiting.slice(0, 10).map((s) => ({ s, attempts: s.attempts(), starts: [] }));
  const watch = setInterval(() => {
    const now = performance.now();
    for (const w of watched) {
      const attempts = w.s.attempts();
      if (attempts !== w.attempts) w.starts.push(now);
      w.attempts = attempts;
    }
  }, 2);
  const end = Date.now() + windowMs;
  while (Date.now() < end) {
    await sleep(250);
    for (const s of sessions) {
      const read = s.read();
      if (read === null) continue;
      readings += 1;
      if (read < TRUE_RANGE_MS[0] || read > TRUE_RANGE_MS[1]) outside += 1;
    }
  }
  clearInterval(watch);
  const cpu = process.cpuUsage(cpu0);
  const wallMs = Number(process.hrtime.bigint() - wall0) / 1e6;
  let periods = 0;
  let periodsMs = 0;
  for (const { starts } of watched) {
    if (starts.length < 2) continue;
    periods += starts.length - 1;
    periodsMs += starts[starts.length - 1] - starts[0];
  }
  const wake1 = wakeUps();
  const attempts = sum((s) => s.attempts()) - attempts0;
  const waitingCycles = sum((s) => s.attempts(), waiting) - waitingAttempts0;

  const successes = sum((s) => s.successes()) - successes0;
  const lastErrors = {};
  for (const s of sessions) lastErrors[s.lastError()] = (lastErrors[s.lastError()] || 0) + 1;
  const result = {
    mode,
    sessions: count,
    threads: threadCount(),
    addedThreads: threadCount() - threadsBefore,
    rssMiB: process.memoryUsage().rss / 2 ** 20,
    cpuPercent: ((cpu.user + cpu.system) / 1000 / wallMs) * 100,
    constructionMs,
    cycles: attempts,
    succeededPercent: attempts ? (successes / attempts) * 100 : null,
    readings,
    outside,
    wakeUpsPerCycle: attempts + waitingCycles ? (wake1 - wake0) / (attempts + waitingCycles) : null,
    lastErrors,
    waiting: waiting.length,
    // A waiting session's cycle is its echo's wait and the interval (seen
    // to 2 ms, or as late as the JavaScript thread runs).
    waitingEchoMs: periods ? periodsMs / periods - POLL_INTERVAL_MS : null,
  };
  const stopStart = process.hrtime.bigint();
  for (const s of [...sessions, ...waiting]) s.stop();
  result.stopAllMs = Number(process.hrtime.bigint() - stopStart) / 1e6;
  for (const client of clients) client.destroy();
  if (listener) {
    for (const socket of listener.accepted) socket.destroy();
    listener.server.close();
  }
  console.log(JSON.stringify(result));
}

// ---------------------------------------------------------------------------
// The namespace and the runs

function renderCpuChart(results, modes, counts) {
  const W = 640;
  const H = 360;
  const M = { left: 60, right: 150, top: 34, bottom: 44 };
  const plotW = W - M.left - M.right;
  const plotH = H - M.top - M.bottom;
  const maxN = Math.max(...counts);
  const maxCpu = Math.max(1, ...results.map((r) => r.cpuPercent)) * 1.1;
  const x = (n) => M.left + (n / maxN) * plotW;
  const y = (cpu) => M.top + plotH - (cpu / maxCpu) * plotH;
  const colors = {
    'icmp-raw': '#d62728',
    'icmp-datagram': '#1f77b4',
    'estats-own': '#2ca02c',
    'estats-none': '#9467bd',
    'icmp-raw-waiting': '#ff7f0e',
    'icmp-datagram-waiting': '#17becf',
  };
  const out = [
    `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}" font-family="sans-serif" font-size="11">`,
    '<rect width="100%" height="100%" fill="#ffffff"/>',
    `<text x="${W / 2}" y="18" text-anchor="middle" font-size="14">RttSession: CPU of the process against sessions (pollIntervalMs ${POLL_INTERVAL_MS})</text>`,
    `<line x1="${M.left}" y1="${M.top + plotH}" x2="${M.left + plotW}" y2="${M.top + plotH}" stroke="#000"/>`,
    `<line x1="${M.left}" y1="${M.top}" x2="${M.left}" y2="${M.top + plotH}" stroke="#000"/>`,
    `<text x="${M.left + plotW / 2}" y="${H - 8}" text-anchor="middle">sessions</text>`,
    `<text x="14" y="${M.top + plotH / 2}" text-anchor="middle" transform="rotate(-90 14 ${M.top + plotH / 2})">CPU, % of one core</text>`,
  ];
  for (const n of counts) {
    out.push(`<text x="${x(n)}" y="${M.top + plotH + 16}" text-anchor="middle">${n}</text>`);
  }
  for (let i = 0; i <= 4; i++) {
    const cpu = (maxCpu * i) / 4;
    out.push(`<line x1="${M.left - 4}" y1="${y(cpu)}" x2="${M.left + plotW}" y2="${y(cpu)}" stroke="#ddd"/>`);
    out.push(
      `<text x="${M.left - 6}" y="${y(cpu)}" text-anchor="end" dominant-baseline="middle">${cpu.toFixed(cpu < 10 ? 1 : 0)}</text>`,
    );
  }
  modes.forEach((mode, k) => {
    const points = results.filter((r) => r.mode === mode).sort((a, b) => a.sessions - b.sessions);
    if (points.length === 0) return;
    const d = points
      .map((r, i) => `${i ? 'L' : 'M'}${x(r.sessions).toFixed(1)},${y(r.cpuPercent).toFixed(1)}`)
      .join(' ');
    out.push(`<path d="${d}" fill="none" stroke="${colors[mode]}" stroke-width="2"/>`);
    for (const r of points)
      out.push(`<circle cx="${x(r.sessions)}" cy="${y(r.cpuPercent)}" r="3" fill="${colors[mode]}"/>`);
    const ly = M.top + 10 + k * 18;
    out.push(
      `<line x1="${M.left + plotW + 12}" y1="${ly}" x2="${M.left + plotW + 30}" y2="${ly}" stroke="${colors[mode]}" stroke-width="2.5"/>`,
    );
    out.push(`<text x="${M.left + plotW + 36}" y="${ly}" dominant-baseline="middle">${mode}</text>`);
  });
  out.push('</svg>');
  return `${out.join('\n')}\n`;
}

function table(results) {
  const f = (value, digits = 1) => (value === null ? '—' : value.toFixed(digits));
  const lines = [
    `| mode | sessions | waiting | threads | RSS MiB | CPU % | construction ms | stop-all ms | cycles | succeeded % | readings | outside 0–1 ms | wake-ups per cycle | waiting echo ms (of ${WAITING_TIMEOUT_MS}) |`,
    '|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|',
  ];
  for (const r of results) {
    lines.push(
      `| ${r.mode} | ${r.sessions} | ${r.waiting} | ${r.threads} | ${f(r.rssMiB)} | ${f(r.cpuPercent)} | ${f(r.constructionMs)} | ${f(r.stopAllMs)} | ${r.cycles} | ${f(r.succeededPercent)} | ${r.readings} | ${r.outside} | ${f(r.wakeUpsPerCycle, 2)} | ${f(r.waitingEchoMs)} |`,
    );
  }
  return lines.join('\n');
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  if (args.child) return runChild(args.child, args.count, args.windowMs);
  if (process.platform !== 'linux' || process.getuid() !== 0) {
    console.log('rtt_scale: needs Linux and root (a private network namespace, raw sockets); nothing measured');
    return undefined;
  }
  const ns = `qhb-bench-rtt-${process.pid}`;
  const { LD_PRELOAD, ...toolEnv } = process.env;
  const ip = (...a) => execFileSync('ip', a, { stdio: 'pipe', env: toolEnv });
  const silent = `${ns}-silent`;
  ip('netns', 'add', ns);
  ip('netns', 'add', silent);
  const results = [];
  try {
    ip('-n', ns, 'link', 'set', 'lo', 'up');
    ip('-n', ns, 'link', 'add', 'qhbwait', 'type', 'veth', 'peer', 'name', 'qhbsilent', 'netns', silent);
    ip('-n', ns, 'addr', 'add', '10.254.0.1/30', 'dev', 'qhbwait');
    ip('-n', ns, 'link', 'set', 'qhbwait', 'up');
    ip('-n', ns, 'route', 'add', SILENT_NET, 'via', '10.254.0.2');
    ip('-n', silent, 'addr', 'add', '10.254.0.2/30', 'dev', 'qhbsilent');
    ip('-n', silent, 'link', 'set', 'qhbsilent', 'up');
    ip('-n', silent, 'link', 'set', 'lo', 'up');
    ip('-n', silent, 'route', 'add', 'local', SILENT_NET, 'dev', 'lo');
    ip('netns', 'exec', silent, 'sysctl', '-qw', 'net.ipv4.icmp_echo_ignore_all=1');
    for (const mode of args.modes) {
      // Datagram ICMP sockets for every group, or for none (raw ones then).
      const range = mode.startsWith('icmp-datagram') ? '0 2147483647' : '1 0';
      ip('netns', 'exec', ns, 'sysctl', '-qw', `net.ipv4.ping_group_range=${range}`);
      for (const count of args.counts) {
        const run = spawnSync(
          'ip',
          [
            'netns',
            'exec',
            ns,
            process.execPath,
            __filename,
            '--child',
            mode,
            '--count',
            String(count),
            '--window-ms',
            String(args.windowMs),
          ],
          { encoding: 'utf8', timeout: args.windowMs + 120000, maxBuffer: 1 << 24 },
        );
        if (run.status !== 0) throw new Error(`${mode} × ${count}: ${run.error || run.stderr}`);
        const result = JSON.parse(run.stdout.trim().split('\n').pop());
        console.error(JSON.stringify(result));
        results.push(result);
      }
    }
  } finally {
    ip('netns', 'del', ns);
    ip('netns', 'del', silent);
  }
  fs.mkdirSync(args.out, { recursive: true });
  const settings = {
    pollIntervalMs: POLL_INTERVAL_MS,
    windowMs: args.windowMs,
    trueRangeMs: TRUE_RANGE_MS,
    waitingTimeoutMs: WAITING_TIMEOUT_MS,
  };
  fs.writeFileSync(path.join(args.out, 'rtt_scale.json'), `${JSON.stringify({ settings, results }, null, 2)}\n`);
  fs.writeFileSync(path.join(args.out, 'rtt_scale.svg'), renderCpuChart(results, args.modes, args.counts));
  console.log(table(results));
  return undefined;
}

Promise.resolve(main()).catch((error) => {
  console.error(error);
  process.exit(1);
});
