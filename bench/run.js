'use strict';
// npm run bench: the hot bridge's round trip side by side with the floor
// under it and with what a Node.js user would pick instead, measured in one
// run on one machine. See docs/benchmarks.md.
//
// Every variant runs in fresh processes, once per round, in a new random
// order each round; the first rounds only warm the machine up. Each run
// prints its round trips; this script keeps the median, 90th and 99th
// percentile per run and compares each median with variant (a)'s in the same
// round, because on a shared machine only figures taken side by side hold.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const env = require('./lib/env');
const { summarize, overRounds, ascending } = require('./lib/stats');
const { renderChart, renderPayloadChart } = require('./lib/chart');
const report = require('./lib/report');
const { readCommandLine, wholeNumber, listOf } = require('./lib/cli');

const { root, releaseDir, exe } = require('./lib/paths');
const script = (name) => path.join(__dirname, 'variants', name);

// The bridge's variant needs the reference peer and the test kit, which
// makes the peer's resources in this process.
function bridgeMissing() {
  const needed = [
    exe('qhb_peer'),
    path.join(releaseDir, 'qhb_test_kit.node'),
    path.join(root, 'test', 'js', 'support', 'peer.js'),
  ];
  const absent = needed.filter((file) => !fs.existsSync(file));
  return absent.length ? `${absent.join(', ')} not built or not present` : null;
}

// One entry per variant: its key and label, its command line (run.js adds
// --count, --warmup and, where the table needs them, --bytes and --idle-ms),
// whether it checks echoes, whether it carries payloads (--bytes: the
// answering side's JavaScript reads every byte and answers the checksum),
// and, optionally, why it cannot run here.
const VARIANTS = [
  {
    key: 'a',
    label: '(a) events, C++ to C++',
    echoes: false,
    command: () => [exe('qhb_event_pingpong')],
    missing: () => (fs.existsSync(exe('qhb_event_pingpong')) ? null : `${exe('qhb_event_pingpong')} is not built`),
  },
  {
    key: 'a3',
    label: "(a3) events, the bridge's 3 hops in C++",
    echoes: false,
    command: () => [exe('qhb_event_pingpong'), '--hops', '3'],
    missing: () => (fs.existsSync(exe('qhb_event_pingpong')) ? null : `${exe('qhb_event_pingpong')} is not built`),
  },
  {
    key: 'b',
    label: '(b) hot bridge',
    echoes: true,
    command: () => [process.execPath, script('bridge.js')],
    missing: bridgeMissing,
    payloads: true,
  },
  {
    key: 'c',
    label: '(c) child_process IPC',
    echoes: true,
    payloads: true,
    command: () => [process.execPath, script('ipc.js')],
  },
  {
    key: 'd',
    label: '(d) Unix socket (net)',
    echoes: true,
    payloads: true,
    command: () => [process.execPath, script('uds.js')],
  },
  {
    key: 'e',
    label: '(e) worker + Atomics',
    echoes: true,
    payloads: true,
    command: () => [process.execPath, script('worker.js')],
  },
  {
    key: 'l',
    label: "(l) loop session, the thread's own loop",
    echoes: true,
    command: () => [process.execPath, script('bridge.js'), '--loop'],
    missing: bridgeMissing,
    payloads: true,
  },
  {
    key: 'l-spin',
    label: '(l-spin) loop session, 50 µs spin',
    echoes: true,
    command: () => [process.execPath, script('bridge.js'), '--loop', '--spin', '50'],
    missing: bridgeMissing,
  },
  {
    key: 'w',
    label: '(w) waiter in a worker',
    echoes: true,
    command: () => [process.execPath, script('waiter.js')],
    missing: bridgeMissing,
    payloads: true,
  },
  {
    key: 'w-spin',
    label: '(w-spin) waiter, 50 µs spin',
    echoes: true,
    command: () => [process.execPath, script('waiter.js'), '--spin', '50'],
    missing: bridgeMissing,
  },
];

// The payload table's packet sizes, and the share of --count each runs.
const PAYLOADS = [
  { bytes: 64, share: 1 / 4 },
  { bytes: 4096, share: 1 / 8 },
  { bytes: 65536, share: 1 / 20 },
  { bytes: 393216, share: 1 / 40 },
];
const IDLE_MS = 10;

// Per placement: a ratio of two variants' medians (over ÷ under) and its
// bound; `bytes` names a row of the payload table, `every` all of them. A
// goal whose variants did not run reads "not measured".
const GOALS = {
  pinned: [
    { text: '(b) within 2.3× of (a)', over: 'b', under: 'a', atMost: 2.3 },
    { text: "(b) within 1.1× of (a3), its road's floor", over: 'b', under: 'a3', atMost: 1.1 },
    { text: '(b) faster than (c) at every payload', over: 'c', under: 'b', above: 1, every: true },
    { text: '(b) faster than (d) at every payload', over: 'd', under: 'b', above: 1, every: true },
    { text: '(w) within 1.3× of (a)', over: 'w', under: 'a', atMost: 1.3 },
    { text: '(l) within 1.25× of (a)', over: 'l', under: 'a', atMost: 1.25 },
    { text: '(w) faster than (e)', over: 'e', under: 'w', above: 1 },
    { text: '384 KiB: (b) at least 4× faster than (c)', over: 'c', under: 'b', atLeast: 4, bytes: 393216 },
    { text: '384 KiB: (b) at least 2.5× faster than (d)', over: 'd', under: 'b', atLeast: 2.5, bytes: 393216 },
  ],
  unpinned: [
    { text: '(b) within 1.15× of (a)', over: 'b', under: 'a', atMost: 1.15 },
    { text: "(b) within 1.1× of (a3), its road's floor", over: 'b', under: 'a3', atMost: 1.1 },
    { text: '(w) within 1.1× of (a)', over: 'w', under: 'a', atMost: 1.1 },
    { text: '(w) faster than (e)', over: 'e', under: 'w', above: 1 },
    { text: '(w-spin) within 0.6× of (a)', over: 'w-spin', under: 'a', atMost: 0.6 },
    { text: '(l) within 1.15× of (a)', over: 'l', under: 'a', atMost: 1.15 },
    { text: '(l-spin) within 0.25× of (a)', over: 'l-spin', under: 'a', atMost: 0.25 },
    { text: '384 KiB: (b) at least 4× faster than (c)', over: 'c', under: 'b', atLeast: 4, bytes: 393216 },
    { text: '384 KiB: (b) at least 2.5× faster than (d)', over: 'd', under: 'b', atLeast: 2.5, bytes: 393216 },
  ],
};

const USAGE = `usage: npm run bench -- [options]
  --smoke              a few hundred round trips, one round, no files unless --out
  --count N            measured round trips per variant per round (default 20000)
  --warmup N           round trips run first in each process and dropped (default 2000)
  --rounds N           measured rounds (default 5)
  --warmup-rounds N    whole rounds run first and dropped (default 1)
  --variants a,b,...   which of a, a3, b, c, d, e, l, l-spin, w, w-spin and probe (the RttSession cost) (default: all)
  --no-aggregate       leave out the aggregate throughput of 1, 2, 4 and 8 peers
  --no-profile         leave out system calls and context switches per round trip (bench/profile.js)
  --no-payloads        leave out the payload table
  --no-idle            leave out the round trips after ${IDLE_MS} ms idle
  --placements LIST    pinned,unpinned (default: both)
  --seed N             seed of the round order (default: random, recorded)
  --min-free-cpus N    unpinned runs only with N CPUs at least 80% idle (default 3; 0: always)
  --out DIR            where the results go (default bench/results/local, not committed; smoke: none)`;

function parseCli(argv) {
  const string = { type: 'string' };
  const flag = { type: 'boolean' };
  let values;
  try {
    ({ values } = readCommandLine(argv, {
      smoke: flag,
      count: string,
      warmup: string,
      rounds: string,
      'warmup-rounds': string,
      variants: string,
      placements: string,
      seed: string,
      'min-free-cpus': string,
      out: string,
      'no-payloads': flag,
      'no-idle': flag,
      'no-aggregate': flag,
      'no-profile': flag,
      help: { type: 'boolean', short: 'h' },
    }));
  } catch (error) {
    throw new Error(`${error.message}\n${USAGE}`);
  }
  if (values.help) {
    console.log(USAGE);
    process.exit(0);
  }
  // A smoke run is short unless told otherwise.
  const smoke = values.smoke === true;
  const options = {
    smoke,
    count: wholeNumber(values, 'count', smoke ? 300 : 20000),
    warmup: wholeNumber(values, 'warmup', smoke ? 50 : 2000),
    rounds: wholeNumber(values, 'rounds', smoke ? 1 : 5),
    warmupRounds: wholeNumber(values, 'warmup-rounds', smoke ? 0 : 1),
    variants: listOf(values, 'variants', null),
    placements: listOf(values, 'placements', ['pinned', 'unpinned']),
    seed: wholeNumber(values, 'seed', Math.floor(Math.random() * 2 ** 31)),
    out: values.out === undefined ? undefined : path.resolve(values.out),
    payloads: !values['no-payloads'],
    idle: !values['no-idle'],
    aggregate: !values['no-aggregate'],
    profile: !values['no-profile'],
    minFreeCpus: wholeNumber(values, 'min-free-cpus', 3),
  };
  if (options.out === undefined) options.out = options.smoke ? null : path.join(__dirname, 'results', 'local');
  if (options.rounds < 1 || options.count < 1) throw new Error('--rounds and --count must be at least 1');
  for (const placement of options.placements) {
    if (!GOALS[placement]) throw new Error(`unknown placement ${placement}`);
  }
  const known = new Set([...VARIANTS.map((v) => v.key), 'probe']);
  for (const key of options.variants || []) if (!known.has(key)) throw new Error(`unknown variant ${key}`);
  return options;
}

// Small seeded generator (mulberry32), so that a round order can be replayed.
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
}

function shuffled(items, next) {
  const copy = items.slice();
  for (let i = copy.length - 1; i > 0; i--) {
    const j = Math.floor(next() * (i + 1));
    [copy[i], copy[j]] = [copy[j], copy[i]];
  }
  return copy;
}

// One fresh process (on the placement's CPU when pinned); its last stdout
// line is its result.
function runProcess(where, commandLine, placement, timeout) {
  const argv = placement.cpu === null ? commandLine : ['taskset', '-c', String(placement.cpu), ...commandLine];
  const result = spawnSync(argv[0], argv.slice(1), {
    cwd: root,
    encoding: 'utf8',
    maxBuffer: 256 * 1024 * 1024,
    timeout,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  if (result.error) throw new Error(`${where}: ${result.error.message}`);
  if (result.status !== 0) {
    throw new Error(`${where} failed (exit ${result.status ?? result.signal}):\n${result.stderr.trim()}`);
  }
  const lines = result.stdout.trim().split('\n');
  return JSON.parse(lines[lines.length - 1]);
}

// Generous enough for a loaded 2-core machine; a hang still ends the run.
const timeoutFor = (options) => 120000 + (options.count + options.warmup) * 5;

// One run of a variant; `run` gives count and warm-up, and bytes and idleMs
// where the table needs them.
function runVariant(variant, placement, run) {
  const extra = [];
  if (run.bytes) extra.push('--bytes', String(run.bytes));
  if (run.idleMs) extra.push('--idle-ms', String(run.idleMs));
  const where = `${variant.label}, ${placement.name}${run.bytes ? `, ${run.bytes} B` : ''}${run.idleMs ? `, idle ${run.idleMs} ms` : ''}`;
  const commandLine = [...variant.command(), '--count', String(run.count), '--warmup', String(run.warmup), ...extra];
  const timeout = Math.ceil(timeoutFor(run) + (run.count + run.warmup) * ((run.idleMs || 0) + (run.bytes || 0) / 1000));
  const parsed = runProcess(where, commandLine, placement, timeout);
  if (parsed.samplesNs.length !== run.count) {
    throw new Error(`${where}: ${parsed.samplesNs.length} round trips recorded, ${run.count} expected`);
  }
  const expectedEchoes = run.count + run.warmup;
  if (variant.echoes && parsed.echoChecked !== expectedEchoes) {
    throw new Error(`${where}: ${parsed.echoChecked} echoes checked, ${expectedEchoes} expected`);
  }
  return parsed;
}

// Packets per second through both slots at once, one fresh run per round.
function measureThroughput(placement, options, log) {
  const runs = [];
  const total = options.warmupRounds + options.rounds;
  for (let round = 0; round < total; round++) {
    const where = `(b) throughput, ${placement.name}`;
    const commandLine = [
      process.execPath,
      script('bridge.js'),
      '--throughput',
      '--count',
      String(options.count),
      '--warmup',
      String(options.warmup),
    ];
    const parsed = runProcess(where, commandLine, placement, timeoutFor(options) * 2);
    const expectedEchoes = 2 * (options.count + options.warmup);
    if (parsed.echoChecked !== expectedEchoes) {
      throw new Error(`${where}: ${parsed.echoChecked} echoes checked, ${expectedEchoes} expected`);
    }
    if (round >= options.warmupRounds) runs.push(parsed);
  }
  log(`  ${placement.name} throughput: ${runs.map((r) => Math.round(r.packetsPerSecond)).join(' ')} packets/s`);
  return {
    packetsPerRun: runs[0].packets,
    echoChecked: runs.map((r) => r.echoChecked),
    packetsPerSecond: overRounds(runs.map((r) => r.packetsPerSecond)),
  };
}

// Packets per second over 1, 2, 4 and 8 peers (a region each, 64 B, one
// packet in flight per peer) served by one main thread through start, by the
// same thread's loop, and by a waiter per peer in workers; unpinned, one
// fresh process per run, hosts in a new order each round.
const AGGREGATE_HOSTS = ['start', 'loop', 'waiters'];
function measureAggregate(options, next, log) {
  const peerCounts = options.smoke ? [1, 2] : [1, 2, 4, 8];
  const rounds = options.smoke ? 1 : Math.min(options.rounds, 3);
  const count = Math.max(options.smoke ? 100 : 2000, Math.round(options.count / 2));
  const warmup = Math.max(options.smoke ? 20 : 200, Math.round(options.warmup / 2));
  const rows = [];
  for (const peers of peerCounts) {
    const runs = Object.fromEntries(AGGREGATE_HOSTS.map((host) => [host, []]));
    for (let round = 0; round < rounds; round++) {
      for (const host of shuffled(AGGREGATE_HOSTS, next)) {
        const where = `aggregate, ${host}, ${peers} peer(s)`;
        const commandLine = [
          process.execPath,
          script('aggregate.js'),
          ...['--host', host, '--peers', String(peers), '--count', String(count), '--warmup', String(warmup)],
        ];
        const parsed = runProcess(where, commandLine, { name: 'unpinned', cpu: null }, timeoutFor(options) * 2);
        if (parsed.echoChecked !== peers * (count + warmup)) {
          throw new Error(`${where}: ${parsed.echoChecked} echoes checked, ${peers * (count + warmup)} expected`);
        }
        runs[host].push(parsed.packetsPerSecond);
      }
    }
    const row = { peers, hosts: Object.fromEntries(AGGREGATE_HOSTS.map((host) => [host, overRounds(runs[host])])) };
    log(`  ${peers} peer(s): ${AGGREGATE_HOSTS.map((h) => `${h} ${Math.round(row.hosts[h].median)}`).join(', ')}/s`);
    rows.push(row);
  }
  return { count, warmup, rounds, rows };
}

// System calls and context switches per round trip (bench/profile.js),
// pinned; its text goes into the results as it is.
function measureProfile(options, log) {
  if (process.platform !== 'linux') return { unavailable: 'the profile reads Linux tools' };
  const count = options.smoke ? 200 : 20000;
  const result = spawnSync(
    process.execPath,
    [path.join(__dirname, 'profile.js'), '--count', String(count), '--variants', 'a,b,l,w'],
    { cwd: root, encoding: 'utf8', timeout: timeoutFor(options) * 8 },
  );
  if (result.status !== 0) return { unavailable: (result.stderr || String(result.error)).trim() };
  log(result.stdout.trimEnd().replace(/^/gm, '  '));
  return { count, text: result.stdout.trimEnd() };
}

// The RttSession's cost, for echo and for statistics, one fresh process each.
const PROBE_METHODS = ['icmp', 'estats'];
function measureProbeCost(options, log) {
  const cycles = options.smoke ? 3 : 30;
  const reads = options.smoke ? 10000 : 1000000;
  const unplaced = { name: 'unpinned', cpu: null };
  const costs = {};
  for (const method of PROBE_METHODS) {
    const commandLine = [
      process.execPath,
      script('probe_cost.js'),
      '--method',
      method,
      '--cycles',
      String(cycles),
      '--reads',
      String(reads),
    ];
    costs[method] = runProcess(`RttSession probe cost (${method})`, commandLine, unplaced, 120000 + cycles * 2000);
    const cost = costs[method];
    log(
      cost.unavailable
        ? `  probe cost (${method}): ${cost.unavailable}`
        : `  probe cost (${method}): ${Math.round(cost.cpuNsPerCycle)} ns CPU per cycle`,
    );
  }
  return measureSleepCost(options, costs);
}

// What one SetEvent costs its caller, against the plain system call beneath
// it (Linux), unpinned, in a fresh process.
function measureSetEventCost(options, log) {
  if (!fs.existsSync(exe('qhb_set_event_cost'))) return { unavailable: `${exe('qhb_set_event_cost')} is not built` };
  const runs = [];
  const rounds = options.smoke ? 1 : 5;
  for (let round = 0; round < rounds; round++) {
    const args = [exe('qhb_set_event_cost'), '--batches', options.smoke ? '20' : '200'];
    runs.push(runProcess('SetEvent cost', args, { name: 'unpinned', cpu: null }, 60000));
  }
  const cost = {
    rounds,
    calls: runs[0].calls * runs[0].batches,
    setEventNs: overRounds(runs.map((r) => r.setEventNs)),
  };
  if (runs.every((r) => Number.isFinite(r.plainWriteNs))) {
    cost.plainWriteNs = overRounds(runs.map((r) => r.plainWriteNs));
    cost.ratio = overRounds(runs.map((r) => r.setEventNs / r.plainWriteNs));
  }
  log(
    `  SetEvent: ${cost.setEventNs.median.toFixed(0)} ns per call` +
      (cost.plainWriteNs ? `, a plain eventfd write ${cost.plainWriteNs.median.toFixed(0)} ns` : ''),
  );
  return cost;
}

function measureSleepCost(options, costs) {
  // The same thread's bare sleeps, for scale: the sampling thread's wait
  // between cycles is one sleep.
  if (fs.existsSync(exe('qhb_sleep_cost'))) {
    costs.sleep = runProcess(
      'sleep cost',
      [exe('qhb_sleep_cost'), '--sleeps', options.smoke ? '4' : '40'],
      { name: 'unpinned', cpu: null },
      60000,
    );
  }
  return costs;
}

// Rounds of `variants` side by side in `placement`, each round in a new
// order; per variant the median over rounds of each run's figures, and its
// ratio to (a) where (a) ran.
function measureRounds(placement, variants, run, rounds, next, log, what) {
  const all = [];
  const pooled = Object.fromEntries(variants.map((v) => [v.key, []]));
  const total = run.warmupRounds + rounds;
  for (let round = 0; round < total; round++) {
    const warmup = round < run.warmupRounds;
    const order = shuffled(variants, next);
    const runs = {};
    for (const variant of order) {
      const result = runVariant(variant, placement, run);
      const cpuNsPerRoundTrip = typeof result.cpuNs === 'number' ? result.cpuNs / run.count : null;
      runs[variant.key] = {
        ...summarize(result.samplesNs),
        echoChecked: result.echoChecked ?? null,
        cpuNsPerRoundTrip,
      };
      if (!warmup) pooled[variant.key].push(result.samplesNs);
    }
    all.push({ warmup, order: order.map((v) => v.key), runs });
    log(
      `  ${placement.name}${what} round ${round + 1}/${total}${warmup ? ' (warm-up, dropped)' : ''}: ${order.map((v) => v.key).join(' ')}`,
    );
  }
  const measured = all.filter((r) => !r.warmup);
  const ratio = (over, under) => {
    if (!pooled[over] || !pooled[under]) return null;
    return overRounds(measured.map((r) => r.runs[over].medianNs / r.runs[under].medianNs));
  };
  const figures = {};
  for (const variant of variants) {
    const pick = (field) => overRounds(measured.map((r) => r.runs[variant.key][field]));
    const cpu = measured.map((r) => r.runs[variant.key].cpuNsPerRoundTrip);
    figures[variant.key] = {
      label: variant.label,
      medianNs: pick('medianNs'),
      p90Ns: pick('p90Ns'),
      p99Ns: pick('p99Ns'),
      cpuNsPerRoundTrip: cpu.every((value) => value !== null) ? overRounds(cpu) : null,
      ratioToA: ratio(variant.key, 'a'),
    };
  }
  const distributions = variants.map((variant) => ({
    key: variant.key,
    label: variant.label,
    sortedNs: ascending(pooled[variant.key].flatMap((samples) => samples)),
  }));
  return { rounds: all, variants: figures, ratio, distributions };
}

function judge(goal, value) {
  if (goal.atMost !== undefined) return value <= goal.atMost;
  if (goal.atLeast !== undefined) return value >= goal.atLeast;
  return value > goal.above;
}

function evaluateGoals(placement, main, payloads) {
  return GOALS[placement.name].map((goal) => {
    const ratio = `${goal.over}/${goal.under}`;
    if (goal.every || goal.bytes) {
      const rows = (payloads || []).filter((row) => goal.every || row.bytes === goal.bytes);
      const values = rows.map((row) => ({ bytes: row.bytes, value: row.ratio(goal.over, goal.under) }));
      if (!values.length || values.some((v) => !v.value)) return { text: goal.text, ratio, value: null, met: null };
      // The row where the goal is closest to failing stands for all of them.
      const lower = goal.atMost === undefined;
      const worst = values.reduce((a, b) =>
        (lower ? b.value.median < a.value.median : b.value.median > a.value.median) ? b : a,
      );
      const met = values.every((v) => judge(goal, v.value.median));
      return { text: goal.text, ratio, value: worst.value, atBytes: worst.bytes, met };
    }
    const value = main.ratio(goal.over, goal.under);
    if (!value) return { text: goal.text, ratio, value: null, met: null };
    return { text: goal.text, ratio, value, met: judge(goal, value.median) };
  });
}

function measurePlacement(placement, variants, options, next, log, { withExtras }) {
  const main = measureRounds(
    placement,
    variants,
    { count: options.count, warmup: options.warmup, warmupRounds: options.warmupRounds },
    options.rounds,
    next,
    log,
    '',
  );
  let payloads = null;
  const payloadVariants = variants.filter((v) => v.payloads);
  if (withExtras && options.payloads && payloadVariants.length) {
    payloads = [];
    const sizes = options.smoke ? [PAYLOADS[0], PAYLOADS[PAYLOADS.length - 1]] : PAYLOADS;
    for (const { bytes, share } of sizes) {
      const run = {
        count: Math.max(options.smoke ? 20 : 200, Math.round(options.count * share)),
        warmup: Math.max(options.smoke ? 5 : 50, Math.round(options.warmup * share)),
        warmupRounds: 0,
        bytes,
      };
      const rounds = Math.min(options.rounds, 3);
      const row = measureRounds(placement, payloadVariants, run, rounds, next, log, ` ${bytes} B`);
      payloads.push({ bytes, count: run.count, warmup: run.warmup, ...row });
    }
  }
  let idle = null;
  if (withExtras && options.idle) {
    const run = { count: options.smoke ? 3 : 200, warmup: options.smoke ? 1 : 10, warmupRounds: 0, idleMs: IDLE_MS };
    idle = {
      idleMs: IDLE_MS,
      count: run.count,
      warmup: run.warmup,
      ...measureRounds(placement, variants, run, Math.min(options.rounds, 3), next, log, ` idle ${IDLE_MS} ms`),
    };
  }
  const goals = evaluateGoals(placement, main, payloads);
  const strip = ({ ratio, distributions, ...rest }) => rest;
  return {
    rounds: main.rounds,
    variants: main.variants,
    goals,
    payloads: payloads && payloads.map(strip),
    idle: idle && strip(idle),
    distributions: main.distributions,
  };
}

function choosePlacements(options, log) {
  const info = env.placementInfo();
  const canPin = env.hasTaskset();
  const placements = [];
  for (const name of options.placements) {
    if (name === 'pinned') {
      if (!canPin) placements.push({ name, cpu: null, skipped: 'taskset is not available here' });
      else placements.push({ name, cpu: info.quietestCpu, skipped: null });
    } else if (info.freeCpus < options.minFreeCpus && !options.smoke) {
      // Wake-ups are measured only where they need not queue; a smoke run
      // checks the echoes, not the times, and runs anyway.
      placements.push({
        name,
        cpu: null,
        skipped: `only ${info.freeCpus} CPU(s) at least ${env.FREE_IDLE * 100}% idle; unpinned needs ${options.minFreeCpus}`,
      });
    } else {
      placements.push({ name, cpu: null, skipped: null });
    }
  }
  log(`free CPUs: ${info.freeCpus} of ${info.idle.length}`);
  return { placements, freeCpus: info.freeCpus };
}

function main() {
  const options = parseCli(process.argv.slice(2));
  const log = (line) => process.stderr.write(`${line}\n`);
  const variants = VARIANTS.filter((v) => !options.variants || options.variants.includes(v.key));
  const skippedVariants = {};
  const ready = variants.filter((v) => {
    const reason = v.missing && v.missing();
    if (reason) skippedVariants[v.key] = reason;
    return !reason;
  });
  for (const [key, reason] of Object.entries(skippedVariants)) log(`variant (${key}) skipped: ${reason}`);

  const environment = env.describe();
  const { placements, freeCpus } = choosePlacements(options, log);
  environment.freeCpus = freeCpus;
  const next = random(options.seed);
  const results = {
    environment,
    settings: {
      smoke: options.smoke,
      count: options.count,
      warmup: options.warmup,
      rounds: options.rounds,
      warmupRounds: options.warmupRounds,
      seed: options.seed,
    },
    skippedVariants,
    placements: [],
  };
  const panels = [];
  const payloadPanels = [];
  let first = true;
  for (const placement of placements) {
    if (placement.skipped) {
      log(`${placement.name}: skipped (${placement.skipped})`);
      results.placements.push({ name: placement.name, skipped: placement.skipped });
      continue;
    }
    log(`${placement.name}${placement.cpu === null ? '' : ` on CPU ${placement.cpu}`}:`);
    // A smoke run takes the payload and idle tables in one placement only.
    const measured = measurePlacement(placement, ready, options, next, log, { withExtras: first || !options.smoke });
    first = false;
    const { distributions, ...rest } = measured;
    results.placements.push({ name: placement.name, cpu: placement.cpu, skipped: null, ...rest });
    panels.push({
      title: placement.cpu === null ? 'unpinned' : `pinned to one CPU (CPU ${placement.cpu})`,
      series: distributions,
    });
    if (measured.payloads) {
      payloadPanels.push({
        title: placement.cpu === null ? 'unpinned' : `pinned to one CPU (CPU ${placement.cpu})`,
        series: Object.entries(measured.payloads[0].variants).map(([key, { label }]) => ({
          key,
          label,
          points: measured.payloads.map((row) => [row.bytes, row.variants[key].medianNs.median]),
        })),
      });
    }
  }
  const throughputPlacements = results.placements.filter((p) => !p.skipped && p.variants.b);
  if (throughputPlacements.length) {
    log('throughput, both slots:');
    for (const placement of throughputPlacements) {
      placement.throughput = measureThroughput(placement, options, log);
    }
  }
  if (options.aggregate && ready.some((v) => v.key === 'b')) {
    log('aggregate throughput, unpinned:');
    results.aggregate = measureAggregate(options, next, log);
  }
  if (options.profile && !options.smoke && ready.some((v) => v.key === 'b')) {
    log('system calls and context switches per round trip, pinned:');
    results.profile = measureProfile(options, log);
  }
  log('SetEvent cost:');
  results.setEventCost = measureSetEventCost(options, log);
  if (!options.variants || options.variants.includes('probe')) {
    log('RttSession probe cost:');
    results.probeCost = measureProbeCost(options, log);
  }
  environment.loadAverageAfter = os.loadavg().map((value) => Number(value.toFixed(2)));

  const markdown = report.markdown(results);
  process.stdout.write(markdown);
  if (options.out) {
    fs.mkdirSync(options.out, { recursive: true });
    fs.writeFileSync(path.join(options.out, 'latest.json'), JSON.stringify(results, null, 2) + '\n');
    fs.writeFileSync(path.join(options.out, 'latest.md'), markdown);
    if (panels.length) {
      const svg = renderChart(panels, { title: 'Round trip, host/peer exchange (percentile distribution)' });
      fs.writeFileSync(path.join(options.out, 'latest.svg'), svg);
    }
    if (payloadPanels.length) {
      const svg = renderPayloadChart(payloadPanels, {
        title: 'Round trip against payload size (median; the host reads every byte)',
      });
      fs.writeFileSync(path.join(options.out, 'payload.svg'), svg);
    }
    log(`results written to ${options.out}`);
  }
}

try {
  main();
} catch (error) {
  process.stderr.write(`bench: ${error.message}\n`);
  process.exit(1);
}
