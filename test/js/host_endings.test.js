'use strict';
// What a peer sees on each way its host ends (docs/protocol.md, "When the
// host ends"), for the C peer library, HotBridgePeer and the document's
// Python peer. Each peer publishes one packet, which the host's watcher
// announces and nobody claims, and waits in waits of 1.5 s, one line per
// wait. The host's process ending is seen at once through the host's
// process id (QHB_HOST_PID); its JavaScript environment ending drops the
// packet; close() leaves it published, so the peer's waits time out with
// the packet still ready until the host process ends. On Windows the peer
// ends with its host process (Node's job object), so only the environment's
// end is a case there.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const {
  isLinux,
  isWindows,
  releaseDir,
  extrasPath,
  root,
  fixture,
  spawnChild,
  tempFolder,
  waitFor,
} = require('./support/helpers');

function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

const hasPython = isLinux && spawnSync('python3', ['--version']).status === 0;
const peers = [
  { name: 'C peer library', command: [path.join(releaseDir, isWindows ? 'qhb_waiting_peer.exe' : 'qhb_waiting_peer')] },
  { name: 'HotBridgePeer', command: [process.execPath, fixture('waiting_peer.js')] },
  {
    name: "docs/protocol.md's Python peer",
    command: ['python3', path.join(root, 'docs', 'reference_peer.py'), 'wait-host'],
    skip: !isLinux ? 'the Python peer is for Linux' : !hasPython && 'python3 is not installed',
  },
];

// Each peer's lines: any number of time-outs with the packet still ready
// (state 1), then the last.
const endings = [
  { ending: 'killed', what: 'host process killed', last: 'host-gone' },
  { ending: 'exiting', what: 'host process exiting', last: 'host-gone' },
  { ending: 'teardown', what: "the session's environment torn down", last: 'state 4' },
  { ending: 'close', what: 'close() with the packet published, then the host exits', last: 'host-gone', timeouts: 1 },
];

for (const peer of peers) {
  for (const { ending, what, last, timeouts = 0 } of endings) {
    // Windows: the peer ends with its host process (below).
    const sees = isWindows && last === 'host-gone' ? 'ends with its host' : `sees ${last}`;
    test(`${what} × ${peer.name}: the peer ${sees}`, { skip: peer.skip }, async (t) => {
      const outfile = path.join(tempFolder(t, 'qhb-endings-'), 'peer.txt');
      const host = spawnChild(process.execPath, [fixture('ending_host.js'), ending, outfile, ...peer.command], {
        stdio: ['ignore', 'pipe', 'inherit'],
        env: { ...process.env, QHB_TEST_EXTRAS: extrasPath },
      });
      const exited = new Promise((resolve) => host.once('exit', resolve));
      let printed = '';
      host.stdout.on('data', (d) => (printed += d));
      if (ending === 'killed') {
        await waitFor(() => printed.includes('noticed'), 'the notice', 60000);
        host.kill('SIGKILL');
      }
      await exited;
      const lines = () => (fs.existsSync(outfile) ? fs.readFileSync(outfile, 'utf8').split('\n').filter(Boolean) : []);
      if (isWindows && last === 'host-gone') {
        // Node puts its children into a job object that ends them with it
        // (libuv, unless detached, which spawnPeer does not offer): the peer
        // ends with its host and never waits on a host that has gone.
        const pid = Number(/peer (\d+)/.exec(printed)[1]);
        await waitFor(() => !isAlive(pid), 'the peer to end with its host', 60000);
        assert.ok(
          lines().every((line) => line === 'timeout 1'),
          lines().join(' | '),
        );
        return;
      }
      await waitFor(() => lines().some((line) => !line.startsWith('timeout')), "the peer's last line", 60000);
      const seen = lines();
      assert.equal(seen.at(-1), last, seen.join(' | '));
      const before = seen.slice(0, -1);
      assert.ok(
        before.every((line) => line === 'timeout 1'),
        seen.join(' | '),
      );
      assert.ok(before.length >= timeouts, seen.join(' | '));
    });
  }
}
