'use strict';
// One platform state per process, and no reliance on what other code in it
// owns: the add-on, the extras module and the test kit share the platform
// library's table of verified descriptors, so a value any of them closed is
// verified afresh by all; and nothing the layer does rests on a signal.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  addon,
  extras,
  kit,
  isLinux,
  makeBridgeResources,
  spawnChild,
  childOutcome,
  waitFor,
  fixture,
} = require('./support/helpers');

const skip = isLinux ? false : 'descriptors are Linux handles';

// Opens `file` until the system hands out descriptor `wanted` (the lowest
// free number is taken first); closes the others.
function openAs(file, wanted) {
  const opened = [];
  let fd = -1;
  while (fd !== wanted && opened.length < 4096) {
    fd = fs.openSync(file, 'r+');
    opened.push(fd);
  }
  for (const other of opened) if (other !== wanted) fs.closeSync(other);
  return fd;
}

// Each class in turn verifies its event, the test kit (another module)
// closes it, and the application opens a file that gets the same number: the
// kit's close reached the one table, so both classes check the value afresh.
test(
  'a stale event value that now names a regular file: the session and the waiter both refuse it with 6, and the file is unchanged',
  { skip },
  (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), `qhb-stale-${process.pid}-`));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const file = path.join(dir, 'application.dat');
    const contents = "the application's own data";
    fs.writeFileSync(file, contents);

    for (const Bridge of [extras.HotBridgeWaiter, addon.HotBridgeSession]) {
      const event = kit.createEvent(false);
      const resources = makeBridgeResources();
      resources.asyncInject = event;
      const owner = new Bridge(resources.options());
      owner.signalAsyncInject();
      assert.strictEqual(kit.closeHandle(event), true);
      assert.strictEqual(openAs(file, Number(event)), Number(event));
      assert.throws(() => owner.signalAsyncInject(), /^Error: SetEvent failed \(win32=6\)$/, Bridge.name);
      assert.strictEqual(fs.readFileSync(file, 'utf8'), contents, Bridge.name);
      // The owner took the value over: its close() closes the file's descriptor.
      owner.close();
      assert.strictEqual(fs.readFileSync(file, 'utf8'), contents, Bridge.name);
    }
  },
);

// The watchdog is held by every open bridge, session and waiter alike, and
// by nothing else: idle, it wakes at most about 100 times a second (a slow
// machine only wakes it less), and once every bridge is closed it stops.
test(
  'the eventfd watchdog polls while a session or a waiter is open, at most about 100 times a second, and stops when all are closed',
  { skip },
  async () => {
    const heldBefore = kit.watchCounts().holders;
    const session = new addon.HotBridgeSession(makeBridgeResources().options());
    const waiter = new extras.HotBridgeWaiter(makeBridgeResources().options());
    assert.strictEqual(kit.watchCounts().holders, heldBefore + 2);
    await waitFor(() => kit.watchCounts().polling, 'the watchdog polling');
    const before = kit.watchCounts().wakeups;
    const start = performance.now();
    await new Promise((resolve) => setTimeout(resolve, 500));
    const woke = kit.watchCounts().wakeups - before;
    assert.ok(woke <= (performance.now() - start) / 10 + 2, `${woke} wake-ups`);
    session.close();
    assert.strictEqual(kit.watchCounts().holders, heldBefore + 1);
    waiter.close();
    assert.strictEqual(kit.watchCounts().holders, heldBefore);
    if (heldBefore === 0) await waitFor(() => !kit.watchCounts().polling, 'the watchdog stopping', 30000);
  },
);

// The first allowed CPU of this process, for pinning a child beside busy ones.
function firstAllowedCpu() {
  const line = fs
    .readFileSync('/proc/self/status', 'utf8')
    .split('\n')
    .find((l) => l.startsWith('Cpus_allowed_list:'));
  return line ? Number.parseInt(line.split(':')[1].trim(), 10) : 0;
}

const ROUND_TRIPS = 20000;
const BUSY_PROCESSES = 3;
const WATCHDOG_MS = 600000;

test(
  `a benign peer on a CPU shared with busy processes, every real-time signal at SIG_DFL: ${ROUND_TRIPS} round trips, and the process lives`,
  { skip, timeout: WATCHDOG_MS + 10000 },
  async (t) => {
    const taskset = fs.existsSync('/usr/bin/taskset') ? ['/usr/bin/taskset', '-c', String(firstAllowedCpu())] : [];
    const pinned = (args) => (taskset.length ? [taskset[0], [...taskset.slice(1), ...args]] : [args[0], args.slice(1)]);
    const busy = [];
    t.after(() => busy.forEach((proc) => proc.kill('SIGKILL')));
    for (let i = 0; i < BUSY_PROCESSES; i++) {
      const [command, args] = pinned([process.execPath, '-e', 'for (;;) {}']);
      busy.push(spawnChild(command, args, { stdio: 'ignore' }));
    }
    const child = fixture('busy_cpu_child.js');
    const [command, args] = pinned([process.execPath, child, String(ROUND_TRIPS)]);
    const proc = spawnChild(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    const result = await childOutcome(proc, WATCHDOG_MS, 'busy CPU child');
    assert.strictEqual(result.signal, null, result.stderr);
    assert.strictEqual(result.code, 0, result.stderr);
    // Node reports a death by a signal it has no name for (a real-time one)
    // as exit code 0 without a signal: only the child's own last line says it lived.
    assert.ok(result.stdout.trim(), `the child printed nothing: it did not live to the end\n${result.stderr}`);
    assert.deepStrictEqual(JSON.parse(result.stdout.trim()), { ok: ROUND_TRIPS, mismatches: 0, timeouts: 0 });
  },
);
