'use strict';
// Shared by the RttSession tests: a local TCP server to hold connections to,
// snapshots of a session, and private network namespaces.
const { execFile, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { promisify } = require('node:util');
const net = require('node:net');
const { once } = require('node:events');
const { isLinux, addonPath, releaseDir } = require('./helpers');
const native = require('../../../lib/native');

const runFile = promisify(execFile);

// A server on 127.0.0.1 and the host's own connections to it.
async function localServer() {
  const accepted = new Set();
  const server = net.createServer((socket) => {
    accepted.add(socket);
    socket.on('close', () => accepted.delete(socket));
    socket.on('error', () => {});
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  return {
    port,
    async connect() {
      const client = net.connect(port, '127.0.0.1');
      client.on('error', () => {});
      await once(client, 'connect');
      return client;
    },
    async close() {
      for (const socket of accepted) socket.destroy();
      server.close();
      await once(server, 'close');
    },
  };
}

// The "session" part of every snapshot the tests compare.
function snapshot(session) {
  const successes = session.successes();
  return {
    successes,
    attempts: session.attempts(),
    read: session.read(),
    lastError: session.lastError(),
    sourceMode: session.sourceMode(),
  };
}

// For system tools: the sanitizer lane preloads its runtime into node, and
// the tools' own leaks are no concern of ours.
const { LD_PRELOAD, ...toolEnv } = process.env;

// A network namespace of this test run, or null with the reason when the
// machine does not allow making one.
function makeNamespace(name) {
  if (!isLinux) return { reason: 'network namespaces exist on Linux only' };
  if (process.getuid() !== 0) return { reason: 'making a network namespace needs root' };
  const run = (args) => execFileSync('ip', args, { stdio: 'pipe', env: toolEnv });
  try {
    run(['netns', 'add', name]);
  } catch (error) {
    return { reason: `cannot make a network namespace here (${String(error.stderr || error.message).trim()})` };
  }
  const exec = (...command) => run(['netns', 'exec', name, ...command]);
  exec('ip', 'link', 'set', 'lo', 'up');
  return {
    name,
    exec,
    sysctl(key, value) {
      exec('sysctl', '-qw', `${key}=${value}`);
    },
    remove() {
      run(['netns', 'del', name]);
    },
  };
}

// Runs `script` with node inside the namespace (as the user `user`, when
// given) and answers what it printed as JSON. `ip` and `setpriv` exec what
// follows, so node keeps the environment, a preloaded sanitizer included.
// Another user may not be able to read the checkout (a private home, say):
// it loads copies of the add-on and the kit from a temporary folder instead.
async function runInNamespace(namespace, script, { user, env = {}, timeout = 30000 } = {}) {
  const asUser = user ? ['setpriv', `--reuid=${user}`, `--regid=${user}`, '--clear-groups'] : [];
  let modules = { QHB_ADDON: addonPath, QHB_RELEASE: releaseDir };
  let copies = null;
  if (user) {
    copies = fs.mkdtempSync(path.join(os.tmpdir(), 'qhb-as-user-'));
    fs.chmodSync(copies, 0o755);
    for (const file of [path.basename(addonPath), 'qhb_test_kit.node', ...native.libraries[process.platform]]) {
      fs.copyFileSync(path.join(releaseDir, file), path.join(copies, file));
      fs.chmodSync(path.join(copies, file), 0o755);
    }
    modules = { QHB_ADDON: path.join(copies, path.basename(addonPath)), QHB_RELEASE: copies };
  }
  try {
    const { stdout } = await runFile(
      'ip',
      ['netns', 'exec', namespace.name, ...asUser, process.execPath, '-e', script],
      { timeout, env: { ...process.env, ...modules, ...env } },
    );
    return JSON.parse(stdout);
  } finally {
    if (copies) fs.rmSync(copies, { recursive: true, force: true });
  }
}

const childPrelude = `
  const path = require('node:path');
  const { RttSession } = require(process.env.QHB_ADDON);
  const kit = require(path.join(process.env.QHB_RELEASE, 'qhb_test_kit.node'));
  const fs = require('node:fs');
  // Loaded when used: a script run as another user loads nothing from the checkout.
  const waitFor = (...args) => require(${JSON.stringify(require.resolve('./helpers'))}).waitFor(...args);
  const state = (s) => ({ attempts: s.attempts(), successes: s.successes(), read: s.read(),
                          lastError: s.lastError(), sourceMode: s.sourceMode() });
`;

module.exports = { localServer, snapshot, makeNamespace, runInNamespace, childPrelude, toolEnv };
