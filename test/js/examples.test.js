'use strict';
// The examples, each run by its one command as a user would run it, against
// the package's entry (index.js) and the example peer built beside it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root, isLinux, isWindows, skipUnless, spawnChild, childOutcome } = require('./support/helpers');
// The peer the examples themselves take.
const { peerPath: examplePeer } = require('../../examples/common');

const built = fs.existsSync(examplePeer);
const hasPython = spawnSync('python3', ['--version']).status === 0;

const WATCHDOG_MS = 120000;

async function run(command, args, env = {}) {
  const child = spawnChild(command, args, {
    cwd: root,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, QHB_EXAMPLE_PEER: '', ...env },
  });
  const { code, stdout, stderr } = await childOutcome(child, WATCHDOG_MS, args.join(' '));
  return { code, output: stdout + stderr };
}

const examples = [
  {
    name: 'spawn_peer: a host starts its JavaScript peer, nothing compiled',
    platform: true,
    command: [process.execPath, 'examples/spawn_peer/host.js', '300'],
    cPeer: false,
    expect: /spawn_peer: 300 of 300 packets echoed.*async inject seen: true, peer exit code 0/,
  },
  {
    name: 'spawn_peer: a host starts its C peer',
    platform: true,
    command: [process.execPath, 'examples/spawn_peer/host.js', '300'],
    env: { QHB_EXAMPLE_PEER: 'c' },
    expect: /spawn_peer: 300 of 300 packets echoed.*async inject seen: true, peer exit code 0/,
  },
  {
    // Written from docs/protocol.md alone, it keeps the document whole.
    name: "spawn_peer's host with docs/protocol.md's Python peer in place of the C peer",
    // Not under a preloaded sanitizer runtime, which would report the
    // interpreter's own leaks at its exit.
    platform: isLinux && hasPython && !process.env.QHB_SANITIZED,
    command: [process.execPath, 'examples/spawn_peer/host.js', '300'],
    env: { QHB_EXAMPLE_PEER: path.join(root, 'docs', 'reference_peer.py') },
    cPeer: false,
    expect: /spawn_peer: 300 of 300 packets echoed.*async inject seen: true, peer exit code 0/,
  },
  {
    name: 'node_peer: a Node.js host and a Node.js peer exchange slot-sized frames',
    platform: true,
    command: [process.execPath, 'examples/node_peer/host.js', '100'],
    cPeer: false,
    expect: /node_peer: 100 of 100 frames of 196608 bytes answered with 196608 bytes.*peer exit code 0/,
  },
  {
    name: 'linux_parent: the C peer is the parent and starts the host',
    platform: isLinux,
    command: [examplePeer, '300', '64', '--start-host', process.execPath, 'examples/linux_parent/host.js', '300'],
    expect:
      /"ok":300,.*"asyncInject":true[\s\S]*answered 300 packets|answered 300 packets[\s\S]*"ok":300,.*"asyncInject":true/,
  },
  {
    name: 'windows_duplicate: a peer on its own duplicates its objects into the host',
    platform: isWindows,
    command: [process.execPath, 'examples/windows_duplicate/host.js', '300'],
    expect: /windows_duplicate: 300 of 300 packets echoed.*async inject seen: true/,
  },
];

for (const example of examples) {
  const peerBuilt = built || example.cPeer === false;
  test(
    example.name,
    { skip: skipUnless(example.platform, 'not on this platform') || skipUnless(peerBuilt, `${examplePeer} not built`) },
    async () => {
      const { code, output } = await run(example.command[0], example.command.slice(1), example.env);
      assert.strictEqual(code, 0, output);
      assert.match(output, example.expect);
    },
  );
}
