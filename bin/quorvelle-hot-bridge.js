#!/usr/bin/env node
'use strict';
// `npx quorvelle-hot-bridge doctor [--json]`: what this machine and this
// process make of the package. Which native files load and from where, and
// whether they are the ones the prebuild made; which platform library is in
// use, and whether another copy of the package is installed that would share
// it in one process; the kernel features the Linux layer uses; which RTT
// methods this process can use here, and what to change for the others.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { setTimeout: delay } = require('node:timers/promises');

const root = path.join(__dirname, '..');
const native = require('../lib/native');
const { describeRttError } = require('../lib/codes');

function errorText(error) {
  return String((error && error.message) || error).split(/\r?\n|\r/)[0];
}

// Each module: every place looked, why each earlier one was passed over, and
// the file that loads (the loader's own order and checks).
function modules() {
  return native.modules.map((name) => {
    const tried = [];
    let loaded = null;
    for (const candidate of native.candidates(name)) {
      const result = native.attempt(candidate);
      if (result.module) {
        loaded = { kind: candidate.kind, file: candidate.file };
        break;
      }
      tried.push({ kind: candidate.kind, file: candidate.file, reason: result.reason });
    }
    return { name: `${name}.node`, loaded, tried };
  });
}

// The prebuilt folder of this platform against its record.
function integrity() {
  const folder = path.join(root, 'prebuilds', native.target);
  if (!fs.existsSync(folder))
    return { folder, present: false, ok: null, reason: 'no prebuilt binaries for this platform' };
  const reason = native.damage(folder);
  return { folder, present: true, ok: reason === null, reason };
}

// The platform library the process has loaded, and where the modules are.
function platformLibrary(loadedModules) {
  const names = native.libraries[process.platform] || [];
  const loaded = process.report
    .getReport()
    .sharedObjects.filter((file) => names.some((name) => path.basename(file).toLowerCase() === name.toLowerCase()));
  const folders = new Set(loadedModules.filter((m) => m.loaded).map((m) => path.dirname(m.loaded.file)));
  return {
    name: names[0] || null,
    loadedFrom: loaded,
    besideModules: loaded.length > 0 && loaded.every((file) => folders.has(path.dirname(file))),
  };
}

// Other installed copies of the package under the project's node_modules:
// in one process, copies whose platform library has the same ABI name
// share the one loaded first.
function otherCopies() {
  let project = root;
  while (path.basename(path.dirname(project)) === 'node_modules') project = path.dirname(path.dirname(project));
  const found = [];
  const walk = (dir, depth) => {
    if (depth > 6) return;
    let entries;
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch {
      return;
    }
    for (const entry of entries) {
      if (!entry.isDirectory()) continue;
      const full = path.join(dir, entry.name);
      if (entry.name.startsWith('@')) walk(full, depth);
      else if (entry.name === 'quorvelle-hot-bridge' && path.resolve(full) !== path.resolve(root)) {
        let version = null;
        try {
          version = JSON.parse(fs.readFileSync(path.join(full, 'package.json'), 'utf8')).version;
        } catch {
          // not a package after all
        }
        found.push({ folder: full, version });
      }
      if (entry.name !== '.bin') walk(path.join(full, 'node_modules'), depth + 1);
    }
  };
  walk(path.join(project, 'node_modules'), 0);
  return found;
}

function readText(file) {
  try {
    return fs.readFileSync(file, 'utf8').trim();
  } catch {
    return null;
  }
}

// Linux: the kernel features the platform layer uses, tried by making a
// bridge's objects (a sealed memfd and eventfds).
function kernel(extras) {
  const facts = { release: os.release() };
  if (process.platform !== 'linux') return facts;
  try {
    extras.createBridgeObjects().close();
    facts.memfdSealsEventfd = { ok: true };
  } catch (error) {
    facts.memfdSealsEventfd = { ok: false, reason: errorText(error) };
  }
  facts.pingGroupRange = readText('/proc/sys/net/ipv4/ping_group_range');
  return facts;
}

// Linux: whether an ICMP datagram socket is open to this process
// (ping_group_range holds one of its groups), and whether it may open a raw
// one (root, or CAP_NET_RAW in its effective set).
function icmpAccess() {
  const range = (readText('/proc/sys/net/ipv4/ping_group_range') || '1 0').split(/\s+/).map(Number);
  const groups = new Set([process.getgid(), ...(process.getgroups ? process.getgroups() : [])]);
  const datagram = [...groups].some((gid) => gid >= range[0] && gid <= range[1]);
  const capEff = /CapEff:\s*([0-9a-f]+)/.exec(readText('/proc/self/status') || '');
  const CAP_NET_RAW = 13n;
  const raw = process.getuid() === 0 || (capEff !== null && ((BigInt(`0x${capEff[1]}`) >> CAP_NET_RAW) & 1n) === 1n);
  return { datagram, raw, range: range.join(' ') };
}

function isElevated() {
  // `net session` answers only an elevated process.
  return spawnSync('net', ['session'], { stdio: 'ignore', windowsHide: true }).status === 0;
}

// One ICMP echo RttSession toward 127.0.0.1, until its first sample or its
// first error (at most `ms`).
async function probe(RttSession, ms) {
  let session;
  try {
    session = new RttSession({ remoteAddr: '127.0.0.1', method: 'icmp', pollIntervalMs: 100 });
    for (let waited = 0; waited < ms; waited += 50) {
      if (session.read() !== null || session.lastError() !== 0) break;
      await delay(50);
    }
    const rttMs = session.read();
    const code = session.lastError();
    return { method: 'icmp', rttMs, source: session.sourceMode(), lastError: code, ...describeRttError(code) };
  } catch (error) {
    return { method: 'icmp', error: errorText(error) };
  } finally {
    if (session) session.stop();
  }
}

async function rtt(addon) {
  const facts = {};
  if (process.platform === 'linux') {
    const access = icmpAccess();
    facts.icmp = {
      usable: access.datagram || access.raw,
      socket: access.datagram ? 'ICMP datagram' : access.raw ? 'raw' : 'none',
      change:
        access.datagram || access.raw
          ? null
          : `let this user's group have ICMP datagram sockets (sysctl -w net.ipv4.ping_group_range="0 2147483647"; now "${access.range}"), or give node CAP_NET_RAW (setcap cap_net_raw+ep "${process.execPath}")`,
    };
    facts.estats = {
      usable: true,
      how: "the kernel's statistics of this process's own TCP connections (sock_diag, tcp_info); no privilege needed",
      change: null,
    };
  } else if (process.platform === 'win32') {
    const elevated = isElevated();
    facts.icmp = { usable: true, socket: 'IcmpSendEcho2', change: null };
    facts.estats = {
      usable: elevated,
      how: 'SetPerTcpConnectionEStats switches collection on, which Windows allows an elevated process only',
      change: elevated
        ? null
        : 'run node elevated (as administrator) for the connection statistics; until then auto falls back to ICMP echo',
    };
  }
  facts.probe = await probe(addon.RttSession, 2000);
  return facts;
}

async function doctor() {
  const report = {
    package: { version: require('../package.json').version, folder: root },
    node: { version: process.version, napi: process.versions.napi, platform: native.target },
  };
  report.modules = modules();
  report.integrity = integrity();
  const loadedAll = report.modules.every((m) => m.loaded);
  report.platformLibrary = loadedAll ? platformLibrary(report.modules) : null;
  report.otherCopies = otherCopies();
  if (loadedAll) {
    const addon = require(report.modules[0].loaded.file);
    const extras = require(report.modules[1].loaded.file);
    report.kernel = kernel(extras);
    report.rtt = await rtt(addon);
  } else {
    report.kernel = { release: os.release() };
    report.rtt = null;
  }
  return report;
}

function print(report) {
  const lines = [`quorvelle-hot-bridge ${report.package.version} in ${report.package.folder}`];
  lines.push(`node ${report.node.version} (Node-API ${report.node.napi}) on ${report.node.platform}`);
  for (const m of report.modules) {
    lines.push(m.loaded ? `${m.name}: loads, ${m.loaded.kind}, ${m.loaded.file}` : `${m.name}: DOES NOT LOAD`);
    for (const t of m.tried.filter((t) => t.reason !== 'not found'))
      lines.push(`  passed over ${t.file} (${t.kind}): ${t.reason}`);
  }
  const i = report.integrity;
  lines.push(
    `prebuilt binaries: ${!i.present ? i.reason : i.ok ? `intact (${i.folder})` : `DAMAGED: ${i.reason}; reinstall the package`}`,
  );
  if (report.platformLibrary) {
    const p = report.platformLibrary;
    lines.push(
      `platform library: ${p.loadedFrom.join(', ') || 'not loaded'}${p.besideModules ? ' (beside the modules)' : ' (NOT beside the modules: another copy shares its own)'}`,
    );
  }
  for (const copy of report.otherCopies)
    lines.push(
      `another copy: ${copy.version} in ${copy.folder} (in one process, one platform library of an ABI serves both)`,
    );
  if (report.kernel.memfdSealsEventfd) {
    const k = report.kernel.memfdSealsEventfd;
    lines.push(`kernel ${report.kernel.release}: memfd with seals and eventfd ${k.ok ? 'work' : `FAIL: ${k.reason}`}`);
  }
  if (report.rtt) {
    for (const method of ['estats', 'icmp']) {
      const m = report.rtt[method];
      if (!m) continue;
      lines.push(
        `RTT ${method}: ${m.usable ? 'usable' : 'NOT usable'}${m.how ? ` (${m.how})` : m.socket ? ` (${m.socket})` : ''}`,
      );
      if (m.change) lines.push(`  to change: ${m.change}`);
    }
    const p = report.rtt.probe;
    lines.push(
      p.error
        ? `RTT probe (icmp toward 127.0.0.1): ${p.error}`
        : `RTT probe (icmp toward 127.0.0.1): ${p.rttMs === null ? 'no sample' : `${p.rttMs} ms`}, lastError ${p.lastError}${p.name ? ` ${p.name}` : ''} (${p.meaning})`,
    );
  } else lines.push('the rest needs the native modules: see above why they do not load');
  console.log(lines.join('\n'));
}

async function main(argv) {
  const [command, ...flags] = argv;
  if (command !== 'doctor' || flags.some((flag) => flag !== '--json')) {
    console.error('usage: quorvelle-hot-bridge doctor [--json]');
    return 2;
  }
  const report = await doctor();
  if (flags.includes('--json')) console.log(JSON.stringify(report, null, 2));
  else print(report);
  return report.modules.every((m) => m.loaded) ? 0 : 1;
}

main(process.argv.slice(2)).then(
  (code) => {
    process.exitCode = code;
  },
  (error) => {
    console.error(error);
    process.exitCode = 1;
  },
);
