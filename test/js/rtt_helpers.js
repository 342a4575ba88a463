'use strict';
// Shared by the RttSession tests: a local TCP server to hold connections to,
// snapshots of a session, and private network namespaces.
const { execFileSync } = require('child_process');
const net = require('net');
const { once } = require('events');
const { isLinux } = require('./helpers');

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

module.exports = { localServer, snapshot, makeNamespace, toolEnv };
