'use strict';
// The bench in its smoke mode: every variant runs end to end and every echoed
// sequence number comes back right. How fast is the bench's business, not
// the suite's: nothing here looks at a time.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { root, buildDir, releaseDir, isWindows, emulation } = require('./support/helpers');
const { quantile, summarize, overRounds } = require('../../bench/lib/stats');

// A hang fails the test instead of the run.
const WATCHDOG_MS = 240000;

// The bridge's variant runs wherever the reference peer is built.
const peerBuilt =
  fs.existsSync(path.join(releaseDir, isWindows ? 'qhb_peer.exe' : 'qhb_peer')) &&
  fs.existsSync(path.join(__dirname, 'support', 'peer.js'));
const needPeer = ['b', 'l', 'l-spin', 'w', 'w-spin'];
const expectedVariants = (
  peerBuilt ? ['a', 'a3', 'b', 'c', 'd', 'e', 'l', 'l-spin', 'w', 'w-spin'] : ['a', 'a3', 'c', 'd', 'e']
).sort();
// The C++ floors echo nothing and carry no payload.
const floors = ['a', 'a3'];
// The variants of the payload table.
const payloadVariants = expectedVariants.filter((key) => !floors.includes(key) && !key.endsWith('-spin'));
// Where every process's CPU time can be read.
const cpuMeasured = process.platform === 'linux';

function runNode(args) {
  return spawnSync(process.execPath, args, {
    cwd: root,
    encoding: 'utf8',
    timeout: WATCHDOG_MS,
    env: { ...process.env, QHB_BUILD_DIR: buildDir },
  });
}

test('bench smoke run: every variant runs and every echo is checked', { timeout: WATCHDOG_MS + 10000 }, () => {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'qhb-bench-smoke-'));
  try {
    const run = runNode([path.join('bench', 'run.js'), '--smoke', '--out', out]);
    assert.equal(run.error, undefined, String(run.error));
    assert.equal(run.status, 0, run.stderr);
    const results = JSON.parse(fs.readFileSync(path.join(out, 'latest.json'), 'utf8'));
    assert.deepEqual(Object.keys(results.skippedVariants), peerBuilt ? [] : needPeer);
    const { count, warmup } = results.settings;
    let measuredPlacements = 0;
    for (const placement of results.placements) {
      if (placement.skipped) {
        assert.match(placement.skipped, /\S/, `${placement.name} skipped without a reason`);
        continue;
      }
      measuredPlacements++;
      assert.deepEqual(Object.keys(placement.variants).sort(), expectedVariants);
      for (const round of placement.rounds) {
        for (const [key, runResult] of Object.entries(round.runs)) {
          assert.equal(runResult.count, count, `variant ${key}: round trips recorded`);
          if (!floors.includes(key))
            assert.equal(runResult.echoChecked, count + warmup, `variant ${key}: echoes checked`);
        }
      }
    }
    assert.ok(measuredPlacements >= 1, 'no placement was measured');
    // The main table's CPU per round trip, and the payload and idle tables
    // (a smoke run takes these in its first measured placement).
    const first = results.placements.find((placement) => !placement.skipped);
    for (const [key, figure] of Object.entries(first.variants)) {
      if (cpuMeasured) assert.ok(figure.cpuNsPerRoundTrip.median > 0, `variant ${key}: CPU per round trip`);
    }
    assert.deepEqual(
      first.payloads.map((row) => row.bytes),
      [64, 393216],
    );
    for (const row of first.payloads) {
      assert.deepEqual(Object.keys(row.variants).sort(), payloadVariants);
      for (const [key, runResult] of Object.entries(row.rounds[0].runs)) {
        assert.equal(
          runResult.echoChecked,
          row.count + row.warmup,
          `variant ${key}, ${row.bytes} B: checksums checked`,
        );
      }
    }
    assert.equal(first.idle.idleMs, 10);
    assert.deepEqual(Object.keys(first.idle.variants).sort(), expectedVariants);
    assert.ok(fs.statSync(path.join(out, 'payload.svg')).size > 0);
    if (peerBuilt) {
      // Every echo of every host was checked by the run itself.
      assert.deepEqual(
        results.aggregate.rows.map((row) => [row.peers, Object.keys(row.hosts)]),
        [1, 2].map((peers) => [peers, ['start', 'loop', 'waiters']]),
      );
    }
    assert.ok(results.setEventCost.setEventNs.median > 0, 'SetEvent cost');
    if (!isWindows) assert.ok(results.setEventCost.plainWriteNs.median > 0, 'plain write cost');
    for (const method of ['icmp', 'estats']) {
      const cost = results.probeCost[method];
      if (cost.unavailable) {
        // Only a build without the probe, or a machine that refuses echo sockets.
        assert.match(cost.unavailable, /not available yet|IcmpCreateFile failed/);
        continue;
      }
      assert.ok(cost.cycles >= 3, `${method}: ${cost.cycles} cycles`);
      if (method === 'estats' && isWindows) {
        // Switching statistics on needs an elevated process on Windows, and
        // Wine names no owner of a connection: either samples or the reason.
        assert.ok(cost.samples >= 1 || cost.lastError !== 0, 'estats: neither a sample nor an error');
        continue;
      }
      if (method === 'estats' && emulation.sockDiag) {
        // The table cannot be read there: the cycles end in its error.
        assert.ok(cost.samples === 0 && cost.lastError !== 0, `estats under emulation: ${JSON.stringify(cost)}`);
        continue;
      }
      assert.ok(cost.samples >= 1, `${method}: no sample`);
      assert.equal(cost.sourceMode, method);
    }
    assert.ok(fs.statSync(path.join(out, 'latest.svg')).size > 0);
    assert.match(fs.readFileSync(path.join(out, 'latest.md'), 'utf8'), /\| \(a\) events/);
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
});

test('a wrong echo or checksum ends a variant with an error', { timeout: WATCHDOG_MS + 10000 }, async (t) => {
  // Round trip 20 of 45 (5 of them warm-up) is answered wrong.
  const sideBySide = /echo mismatch at round trip 20: sent 21, got 22/;
  const wrongChecksum = /echo mismatch at round trip 20: sent (-?\d+), got (?!\1)-?\d+/;
  // The peer counts what came back wrong among the 40 measured packets.
  const peerCounted = /echo mismatch: 39 of 40 echoes right \(1 wrong/;
  const cases = [
    { variant: 'ipc.js', message: sideBySide },
    { variant: 'uds.js', message: sideBySide },
    { variant: 'worker.js', message: sideBySide },
    { variant: 'bridge.js', message: peerCounted, skip: !peerBuilt },
    { variant: 'ipc.js', bytes: 4096, message: wrongChecksum },
    { variant: 'uds.js', bytes: 4096, message: wrongChecksum },
    { variant: 'worker.js', bytes: 4096, message: wrongChecksum },
    { variant: 'bridge.js', bytes: 393216, message: peerCounted, skip: !peerBuilt },
    { variant: 'bridge.js', flags: ['--loop'], message: peerCounted, skip: !peerBuilt },
    { variant: 'waiter.js', message: peerCounted, skip: !peerBuilt },
    { variant: 'waiter.js', bytes: 393216, message: peerCounted, skip: !peerBuilt },
  ];
  for (const { variant, bytes, flags = [], message, skip } of cases) {
    await t.test(
      `${variant}${bytes ? `, ${bytes} B` : ''}${flags.length ? ` ${flags.join(' ')}` : ''}`,
      { skip: skip && 'the reference peer is not built' },
      () => {
        const extra = [...(bytes ? ['--bytes', String(bytes)] : []), ...flags];
        const run = runNode([
          path.join('bench', 'variants', variant),
          '--count',
          '40',
          '--warmup',
          '5',
          '--fault-echo',
          '20',
          ...extra,
        ]);
        assert.equal(run.error, undefined, String(run.error));
        assert.notEqual(run.status, 0);
        assert.match(run.stderr, message);
        assert.equal(run.stdout, '');
      },
    );
  }
});

test(
  'Node.js to Node.js: every transport at every size runs and has every answer checked; the aggregate too',
  { timeout: WATCHDOG_MS + 10000 },
  async (t) => {
    await t.test('payloads', () => {
      const run = runNode([
        path.join('bench', 'node_to_node.js'),
        '--count',
        '100',
        '--warmup',
        '10',
        '--rounds',
        '1',
        '--sizes',
        '8,393216',
      ]);
      assert.equal(run.error, undefined, String(run.error));
      assert.equal(run.status, 0, run.stderr);
      // A table per work, unpinned and (on Linux) pinned.
      const titles = run.stdout.split('\n').filter((line) => /receiver work/.test(line));
      const placements = process.platform === 'linux' ? ['Unpinned', 'Pinned'] : ['Unpinned'];
      assert.deepEqual(
        titles.map((line) => `${line.split(/[ ,]/)[0]} ${/`(\w+)`/.exec(line)[1]}`),
        placements.flatMap((placement) => [`${placement} touch`, `${placement} sum`]),
      );
      const rows = run.stdout.split('\n').filter((line) => /^\| \d/.test(line));
      assert.deepEqual(
        rows.map((row) => row.split(' | ')[0]),
        titles.flatMap(() => ['| 8 B', '| 384 KiB']),
      );
      // Five round trips (start, loop, waiter, IPC, net) and the five CPU figures per row, each a number.
      for (const row of rows) {
        assert.equal(row.match(/\d[\d.]* µs/g).length, 5 + 1, row);
        assert.match(row, /\| [\d.]+ \/ [\d.]+ \/ [\d.]+ \/ [\d.]+ \/ [\d.]+ µs \|$/, row);
      }
    });
    await t.test('aggregate', { skip: !peerBuilt && 'the reference peer is not built' }, () => {
      const run = runNode([path.join('bench', 'node_to_node.js'), '--aggregate', '--count', '200', '--peers', '1,2']);
      assert.equal(run.error, undefined, String(run.error));
      assert.equal(run.status, 0, run.stderr);
      assert.deepEqual(
        run.stdout
          .split('\n')
          .filter((line) => /^\| \d/.test(line))
          .map((row) => row.split(' | ')[0]),
        ['| 1', '| 2'],
      );
    });
  },
);

test('bench statistics', () => {
  const cases = [
    { samples: [5], median: 5, p90: 5 },
    { samples: [4, 1, 3, 2], median: 2.5, p90: 3.7 },
    { samples: [10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110], median: 60, p90: 100 },
  ];
  for (const { samples, median, p90 } of cases) {
    const summary = summarize(samples);
    assert.equal(summary.count, samples.length);
    assert.ok(Math.abs(summary.medianNs - median) < 1e-9, `median of ${samples}`);
    assert.ok(Math.abs(summary.p90Ns - p90) < 1e-9, `p90 of ${samples}: ${summary.p90Ns}`);
  }
  assert.ok(Number.isNaN(quantile(new Float64Array(0), 0.5)));
  assert.deepEqual(overRounds([3, 1, 2]), { median: 2, min: 1, max: 3, rounds: 3 });
});

// A flag a program does not know, or a value that is not a number, ends it
// with a message naming the flag, before anything is measured: a mistyped
// flag once went unnoticed, the round trips measured with the defaults.
test('the bench programs refuse unknown flags and bad values, naming them', async (t) => {
  const cases = [
    { program: 'run.js', args: ['--smoke', '--no-such-flag'], names: '--no-such-flag' },
    { program: 'run.js', args: ['--count', 'many'], names: '--count' },
    { program: 'rtt_scale.js', args: ['--no-such-flag', '1'], names: '--no-such-flag' },
    { program: 'node_to_node.js', args: ['--sizes', '8,big'], names: '--sizes' },
    { program: 'profile.js', args: ['--no-such-flag'], names: '--no-such-flag' },
    {
      program: path.join('variants', 'ipc.js'),
      args: ['--count', '10', '--no-such-flag', '1'],
      names: '--no-such-flag',
    },
    { program: path.join('variants', 'uds.js'), args: ['--warmup'], names: '--warmup' },
    { program: path.join('variants', 'worker.js'), args: ['--bytes', '-3'], names: '--bytes' },
    { program: path.join('variants', 'probe_cost.js'), args: ['--cycles', '2.5'], names: '--cycles' },
    { program: path.join('variants', 'region_copy.js'), args: ['--batch', '3'], names: '--batch' },
  ];
  for (const { program, args, names } of cases) {
    await t.test(`${program} ${args.join(' ')}`, () => {
      const run = runNode([path.join('bench', program), ...args]);
      assert.notEqual(run.status, 0, run.stdout);
      assert.equal(run.stdout, '');
      assert.match(run.stderr, new RegExp(`${names}\\b`));
    });
  }
});
