'use strict';
// Shared by the JavaScript tests: the add-on under test, the test kit, the
// resources a peer would share with the host, polling with a deadline, and
// the harness's child processes.
const { spawn } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const fs = require('node:fs');
const os = require('node:os');
const { setTimeout: delay, setImmediate: nextTurn } = require('node:timers/promises');
const path = require('node:path');
const native = require('../../../lib/native');
const { layout } = require('../../../lib/layout');

const root = path.join(__dirname, '..', '..', '..');
// cmake-js's build folder, where `npm install` builds on every platform; the
// Windows lane names its cross build in QHB_BUILD_DIR.
const defaultBuildDir = native.buildDir();
const buildDir = native.buildDir(process.env.QHB_BUILD_DIR);
const releaseDir = native.releaseDir(process.env.QHB_BUILD_DIR);

// A child program or worker script of the tests, from test/js/fixtures/.
const fixture = (name) => path.join(__dirname, '..', 'fixtures', name);

const addonPath = path.join(releaseDir, 'quorvelle_hot_bridge.node');
const addon = require(addonPath);
// The package's second module, with what lies beyond the add-on's surface.
const extrasPath = path.join(releaseDir, 'quorvelle_hot_bridge_extras.node');
const extras = require(extrasPath);
const kit = require(path.join(releaseDir, 'qhb_test_kit.node'));
// spawnPeer bound to this build's
// modules as the package entry binds it.
const { createSpawnPeer, PEER_HANDLE_FLAGS } = require('../../../lib/spawn_peer');
const spawnPeer = createSpawnPeer({
  HotBridgeSession: addon.HotBridgeSession,
  createBridgeObjects: extras.createBridgeObjects,
  createHandOver: extras.createHandOver,
});
const EXAMPLE_PEER_PATH = path.join(
  releaseDir,
  process.platform === 'win32' ? 'qhb_example_peer.exe' : 'qhb_example_peer',
);

const isWindows = process.platform === 'win32';
const isLinux = process.platform === 'linux';
// Wine's version when the suite runs under Wine, else null. Where Wine and
// Windows differ, tests skip the Windows behaviour under Wine and say so.
const wineVersion = kit.wineVersion();
const isWine = wineVersion !== null;
// Wine's count of open handles now and then steps above a baseline and stays
// there: handles it opens late, on a loaded machine. On one CPU, sixteen runs
// of a flooded loop session's teardown stepped up by 1 to 3 at some run and
// then stayed flat for every later run, where a leak grows with each run.
// Tests that compare with a baseline allow this much and repeat their case
// at least handleSlack + 2 times there, so that a leak of one handle per run
// still exceeds it.
const handleSlack = isWine ? 3 : 0;

// The threads of this process on Linux; 0 elsewhere, where nothing counts them.
function threadCount() {
  return isLinux ? fs.readdirSync('/proc/self/task').length : 0;
}

// For node:test's `skip` option: no skip when `condition` holds, else the
// one-line reason shown in the report.
function skipUnless(condition, reason) {
  return condition ? false : reason;
}

// Under the arm64 lane's emulator (QHB_EMULATOR names it: qemu-user on x64)
// some system calls are not answered as a kernel would answer them. Each gap
// is the reason a test that needs the call skips there, false where the
// probe finds the call answered (and everywhere without an emulator).
function emulationGaps() {
  const emulator = process.env.QHB_EMULATOR;
  if (!isLinux || !emulator) return { icmp: false, sockDiag: false, signals: false, audit: false };
  const probe = kit.emulationProbe();
  const { ENOPROTOOPT, EPROTONOSUPPORT } = os.constants.errno;
  return {
    icmp:
      probe.receiveStamps === ENOPROTOOPT &&
      `${emulator} does not translate SO_TIMESTAMPNS (ENOPROTOOPT), which both kinds of ICMP socket ask for`,
    sockDiag:
      probe.sockDiag === EPROTONOSUPPORT &&
      `${emulator} opens no NETLINK_SOCK_DIAG socket (EPROTONOSUPPORT), which the TCP table and statistics read`,
    signals:
      !probe.blockAll &&
      `${emulator} maps no host signal to the guest's highest real-time signals, so no thread can block every signal`,
    // Not probed: node under LD_AUDIT there grew past 22 GB and was killed.
    audit: `${emulator} runs node under an rtld-audit module without bound on memory`,
  };
}
const emulation = emulationGaps();

// For tests that open an ICMP socket: false where this process may have one,
// else the reason. Windows' ICMP handle needs no privilege; Linux gives an
// ICMP datagram socket to the groups of net.ipv4.ping_group_range, and a raw
// one to root (taken here for CAP_NET_RAW).
function icmpSocketSkip() {
  if (emulation.icmp) return emulation.icmp;
  if (!isLinux || process.getuid() === 0) return false;
  let range;
  try {
    range = fs.readFileSync('/proc/sys/net/ipv4/ping_group_range', 'utf8').trim().split(/\s+/).map(Number);
  } catch {
    return 'needs an ICMP socket, and net.ipv4.ping_group_range cannot be read';
  }
  const groups = [process.getgid(), ...process.getgroups()];
  if (groups.some((group) => group >= range[0] && group <= range[1])) return false;
  return `needs an ICMP socket: net.ipv4.ping_group_range (${range.join(' ')}) admits none of this user's groups, and it is not root`;
}
const icmpSkip = icmpSocketSkip();

// The size of a region that holds both slots whole.
const FULL_MAPPING_SIZE = layout.regionSize;

function timedOut(what, timeoutMs) {
  return new Error(`no ${typeof what === 'function' ? what() : what} within ${timeoutMs} ms`);
}

// Polls `probe` every 10 ms until it returns something truthy and returns
// that; fails once `timeoutMs` has passed without. `what` names what was
// awaited; a function is asked on failure, to name what was seen.
async function waitFor(probe, what, timeoutMs = 15000) {
  const deadline = performance.now() + timeoutMs;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (performance.now() > deadline) throw timedOut(what, timeoutMs);
    await delay(10);
  }
}

// Forces collections until `probe` holds (`what` as for waitFor). Each
// collection runs in a turn of its own: a WeakRef that `probe` dereferenced
// keeps its target alive for the rest of that turn, and finalizers run in a
// later one.
async function collectUntil(probe, what, timeoutMs = 15000) {
  const deadline = performance.now() + timeoutMs;
  while (!probe()) {
    if (performance.now() > deadline) throw timedOut(what, timeoutMs);
    await nextTurn();
    global.gc();
    await delay(10);
  }
}

// child_process.spawn for the harness's own children. Under Wine,
// CreateProcess now and then fails with an error libuv has no name for (a
// synchronous "spawn UNKNOWN"): seen once, in a run of the whole suite, and
// never in a run of one file. Such a start is tried again, twice at
// most; any other error, and any error elsewhere, stands.
const SPAWN_ATTEMPTS_UNDER_WINE = 3;
function spawnChild(command, args, options) {
  for (let attempt = 1; ; attempt++) {
    try {
      return spawn(command, args, options);
    } catch (error) {
      if (!isWine || error.code !== 'UNKNOWN' || attempt === SPAWN_ATTEMPTS_UNDER_WINE) throw error;
      process.stderr.write(
        `spawnChild: ${path.basename(command)}: spawn UNKNOWN under Wine, attempt ${attempt}; trying again\n`,
      );
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 100);
    }
  }
}

// How a child of the tests inherits `handles`, as a real peer started by
// the host would: on Linux as descriptors placed at 3 and up (extra stdio
// entries), on Windows under their own values, inheritable only while the
// child starts. Gives the child's values, the stdio entries to add, and
// spawned(), to call once spawn has returned or thrown.
function inheritedBy(handles) {
  if (isWindows) {
    for (const handle of handles) kit.setInheritable(handle, true);
    return {
      values: handles.map(String),
      stdio: [],
      spawned: () => handles.forEach((handle) => kit.setInheritable(handle, false)),
    };
  }
  return { values: handles.map((_, i) => String(3 + i)), stdio: handles.map(Number), spawned: () => {} };
}

// How a started child ended and what it printed; a child that does not exit
// within watchdogMs is killed and fails the test.
function childOutcome(proc, watchdogMs, what) {
  return new Promise((resolve, reject) => {
    let stdout = '';
    let stderr = '';
    if (proc.stdout) proc.stdout.on('data', (d) => (stdout += d));
    if (proc.stderr) proc.stderr.on('data', (d) => (stderr += d));
    const watchdog = setTimeout(() => {
      proc.kill('SIGKILL');
      reject(new Error(`${what}: no exit within ${watchdogMs} ms; printed ${JSON.stringify(stdout)}\n${stderr}`));
    }, watchdogMs);
    proc.on('error', (error) => {
      clearTimeout(watchdog);
      reject(error);
    });
    proc.on('close', (code, signal) => {
      clearTimeout(watchdog);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

// A fresh folder under the system's temporary one, removed after the test.
function tempFolder(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => {
    try {
      fs.rmSync(dir, { recursive: true, force: true });
    } catch {
      // Windows keeps a loaded module's file until the process ends.
    }
  });
  return dir;
}

// Runs a node script in a child process and resolves with how it ended.
function runChild(script, args, watchdogMs, what = args.join(' × ')) {
  const proc = spawnChild(process.execPath, [script, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  return childOutcome(proc, watchdogMs, what);
}

// A mapping and the five events of a peer, made in this process by the kit.
// `options()` hands their values to a session, which then owns them; a test
// may replace a field (say `mapping`) before it asks for the options.
function makeBridgeResources({ mappingSize = FULL_MAPPING_SIZE, objectSize = mappingSize } = {}) {
  const mapping = kit.createMapping(objectSize);
  const asyncInject = kit.createEvent(false);
  const slots = [0, 1].map(() => ({
    packetReady: kit.createEvent(false),
    resultReady: kit.createEvent(false),
  }));
  return {
    mappingSize,
    mapping,
    asyncInject,
    slots,
    // Every handle, the mapping first.
    get handles() {
      return [this.mapping, this.asyncInject, ...this.slots.flatMap((s) => [s.packetReady, s.resultReady])];
    },
    options() {
      return {
        mappingSize: this.mappingSize,
        mappingHandle: this.mapping,
        asyncInjectReadyEventHandle: this.asyncInject,
        slotHandles: this.slots.map((s) => ({
          packetReadyEventHandle: s.packetReady,
          resultReadyEventHandle: s.resultReady,
        })),
      };
    },
    // For resources no session took over.
    closeAll() {
      for (const handle of this.handles) kit.closeHandle(handle);
    },
  };
}

// A worker thread of `script` with `workerData`: its errors collected, and
// promises of its exit code and of its first message.
function startWorker(script, workerData) {
  const worker = new Worker(script, { workerData });
  const errors = [];
  worker.on('error', (error) => errors.push(error));
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  const message = new Promise((resolve) => worker.once('message', resolve));
  return { worker, errors, exited, message };
}

module.exports = {
  fixture,
  tempFolder,
  startWorker,
  waitFor,
  collectUntil,
  spawnChild,
  inheritedBy,
  childOutcome,
  runChild,
  root,
  buildDir,
  defaultBuildDir,
  releaseDir,
  addonPath,
  addon,
  extrasPath,
  kit,
  extras,
  spawnPeer,
  PEER_HANDLE_FLAGS,
  EXAMPLE_PEER_PATH,
  isWindows,
  isLinux,
  isWine,
  handleSlack,
  threadCount,
  wineVersion,
  skipUnless,
  icmpSkip,
  emulation,
  FULL_MAPPING_SIZE,
  makeBridgeResources,
};
