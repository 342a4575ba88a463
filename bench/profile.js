'use strict';
// Where a round trip's time goes, per round trip of (a) the event floor,
// (b) the hot bridge, (l) the loop session and (w) the waiter in a worker,
// each pinned to one CPU: context switches (perf stat),
// system calls (strace -c -f) and user and system CPU time (GNU time, which
// counts the peer or echoing child too). Every figure is the difference
// between a run of N round trips and one of N/10, divided by 0.9 N, so that
// starting the processes drops out. Linux only; a missing tool is named and
// skipped.
//
//   node bench/profile.js [--count N] [--variants a,b,l,w]
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const env = require('./lib/env');

const { exe } = require('./lib/paths');
const { readCommandLine, wholeNumber, listOf } = require('./lib/cli');

const cli = readCommandLine(process.argv.slice(2), { count: { type: 'string' }, variants: { type: 'string' } }).values;
const count = wholeNumber(cli, 'count', 20000, 10);

const variant = (name, ...flags) => [process.execPath, path.join(__dirname, 'variants', name), ...flags];
const ALL_VARIANTS = {
  a: [exe('qhb_event_pingpong')],
  b: variant('bridge.js'),
  l: variant('bridge.js', '--loop'),
  w: variant('waiter.js'),
};
const chosen = listOf(cli, 'variants', Object.keys(ALL_VARIANTS));
for (const key of chosen) if (!ALL_VARIANTS[key]) throw new Error(`unknown variant ${key}`);
const VARIANTS = Object.fromEntries(chosen.map((key) => [key, ALL_VARIANTS[key]]));

const has = (tool) => spawnSync(tool, ['--version'], { stdio: 'ignore' }).status === 0;

function run(argv) {
  const result = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8', maxBuffer: 256 * 1024 * 1024 });
  if (result.status !== 0) throw new Error(`${argv.join(' ')} failed:\n${result.stderr}`);
  return result;
}

// Context switches and CPU time of the whole process tree, per round trip.
function perfStat(command) {
  const { stderr } = run(['perf', 'stat', '-x', ',', '-e', 'context-switches,task-clock', '--', ...command]);
  const value = (event) => {
    const line = stderr.split('\n').find((l) => l.includes(`,${event}`));
    return line ? Number(line.split(',')[0]) : NaN;
  };
  return { switches: value('context-switches'), cpuUs: value('task-clock') * 1000 };
}

// System calls of every thread and child, per round trip, busiest first.
function straceCounts(command) {
  const out = path.join(os.tmpdir(), `qhb-strace-${process.pid}.txt`);
  run(['strace', '-f', '-c', '-o', out, ...command]);
  const calls = {};
  for (const line of fs.readFileSync(out, 'utf8').split('\n')) {
    const fields = line.trim().split(/\s+/);
    // % time, seconds, usecs/call, calls, [errors], syscall
    if (fields.length >= 5 && /^\d/.test(fields[0]) && fields[fields.length - 1] !== 'total') {
      calls[fields[fields.length - 1]] = Number(fields[3]);
    }
  }
  fs.rmSync(out, { force: true });
  return calls;
}

// User and system time of the process tree, per round trip.
function times(command) {
  const { stderr } = run(['/usr/bin/time', '-f', 'qhb-times %U %S %w %c', ...command]);
  const [, user, system, voluntary, involuntary] = /qhb-times (\S+) (\S+) (\d+) (\d+)/.exec(stderr);
  return {
    userUs: Number(user) * 1e6,
    systemUs: Number(system) * 1e6,
    voluntary: Number(voluntary),
    involuntary: Number(involuntary),
  };
}

// measure(argv of a run of n round trips) for n = count and count / 10:
// every numeric field per round trip.
function perRoundTrip(measure, commandFor) {
  const small = Math.max(1, Math.round(count / 10));
  const large = measure(commandFor(count));
  const base = measure(commandFor(small));
  const out = {};
  for (const key of new Set([...Object.keys(large), ...Object.keys(base)])) {
    out[key] = ((large[key] || 0) - (base[key] || 0)) / (count - small);
  }
  return out;
}

function main() {
  if (process.platform !== 'linux') throw new Error('the profile reads Linux tools');
  if (!env.hasTaskset()) throw new Error('taskset is needed to pin the run');
  const cpu = env.placementInfo().quietestCpu;
  console.log(`${count} round trips per run, pinned to CPU ${cpu}; figures per round trip\n`);
  for (const [key, command] of Object.entries(VARIANTS)) {
    const pinned = (n) => ['taskset', '-c', String(cpu), ...command, '--count', String(n), '--warmup', '0'];
    console.log(`(${key})`);
    if (has('perf')) {
      const stat = perRoundTrip(perfStat, pinned);
      console.log(`  perf: ${stat.switches.toFixed(2)} context switches, ${stat.cpuUs.toFixed(1)} µs CPU`);
    } else console.log('  perf: not installed');
    if (fs.existsSync('/usr/bin/time')) {
      const t = perRoundTrip(times, pinned);
      console.log(
        `  time: ${t.userUs.toFixed(1)} µs user, ${t.systemUs.toFixed(1)} µs system, ` +
          `${t.voluntary.toFixed(2)} voluntary and ${t.involuntary.toFixed(2)} involuntary switches`,
      );
    } else console.log('  time: /usr/bin/time not installed');
    if (has('strace')) {
      const calls = Object.entries(perRoundTrip(straceCounts, pinned))
        .filter(([, perTrip]) => perTrip >= 0.05)
        .sort((x, y) => y[1] - x[1]);
      console.log(`  strace: ${calls.map(([name, perTrip]) => `${name} ${perTrip.toFixed(2)}`).join(', ')}`);
    } else console.log('  strace: not installed');
  }
}

try {
  main();
} catch (error) {
  process.stderr.write(`profile: ${error.message}\n`);
  process.exit(1);
}
