'use strict';
// What the examples' hosts share: where the example peer was built, and the
// host's half of the agreement the example peer speaks (peer/qhb_peer.h):
// copy the packet into the result area, store state 3, signal the result,
// with the package's readPacket and answerSlot.
const fs = require('node:fs');
const path = require('node:path');
const { buildFolders } = require('../lib/native');
// The package's `layout`, `readPacket` and `answerSlot` (in your project:
// require('quorvelle-hot-bridge')); taken from their files here, since
// build_peer.js runs before the modules exist.
const { layout } = require('../lib/layout');
const { readPacket, answerSlot } = require('../lib/slots');

// The example peer in C: QHB_EXAMPLE_PEER if it names a program, else where
// the package's loader looks for its modules: build/Release (a checkout's
// `npm install` builds it there, and so does `npm run build:example-peer` in
// an installed package), then build/<platform>-<arch>/Release (a cross build
// beside another platform's).
const packageDir = path.join(__dirname, '..');
const peerName = process.platform === 'win32' ? 'qhb_example_peer.exe' : 'qhb_example_peer';
const builtPeers = buildFolders().map(({ dir }) => path.join(dir, peerName));
const builtPeer = builtPeers[0];
const named = process.env.QHB_EXAMPLE_PEER && process.env.QHB_EXAMPLE_PEER !== 'c';
const peerPath = named
  ? path.resolve(process.env.QHB_EXAMPLE_PEER)
  : builtPeers.find((file) => fs.existsSync(file)) || builtPeer;

// The C peer's path; when it is not there, says how to build it, in one
// line, and ends the process.
function cPeer() {
  if (fs.existsSync(peerPath)) return peerPath;
  console.error(
    named
      ? `QHB_EXAMPLE_PEER names ${peerPath}, which does not exist`
      : `the example peer is not built (${peerPath}): build it with \`npm run build:example-peer\` in ${packageDir}`,
  );
  process.exit(1);
}

// The example peer as spawnPeer starts it, with `args`: the JavaScript peer
// (examples/peer/peer.js, nothing to compile), or with QHB_EXAMPLE_PEER=c
// the C peer, or the program QHB_EXAMPLE_PEER names. Both speak the same.
function examplePeer(args) {
  if (process.env.QHB_EXAMPLE_PEER) return { command: cPeer(), args };
  return { command: process.execPath, args: [path.join(__dirname, 'peer', 'peer.js'), ...args] };
}

// Answers every packet by echoing it in place; after `count` answers it sets
// the async-inject event, which the example peer waits for before it ends.
// Resolves then. A packet whose length is past its area is dropped.
function serveEcho(session, count) {
  let done;
  const finished = new Promise((resolve) => {
    done = resolve;
  });
  let answered = 0;
  session.start(
    (slot) => {
      if (!session.claimSlot(slot)) return; // an earlier notice took it
      const packet = readPacket(session, slot);
      if (packet === null) return answerSlot(session, slot, null, { state: layout.stateDropped });
      answerSlot(session, slot, packet);
      if (++answered === count) {
        session.signalAsyncInject();
        done();
      }
    },
    (code) => console.error(`hot bridge status ${code}`),
  );
  return finished;
}

// The peer's last line of JSON on `stream`.
function lastJsonLine(stream) {
  return new Promise((resolve, reject) => {
    let text = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      text += chunk;
    });
    stream.on('end', () => {
      const lines = text
        .trim()
        .split('\n')
        .filter((line) => line.startsWith('{'));
      if (lines.length === 0) reject(new Error(`no result from the peer: ${text}`));
      else resolve(JSON.parse(lines[lines.length - 1]));
    });
  });
}

module.exports = { builtPeer, peerPath, cPeer, examplePeer, serveEcho, lastJsonLine };
