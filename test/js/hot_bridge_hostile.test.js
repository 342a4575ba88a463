'use strict';
// A peer that misbehaves on purpose cannot block the host: O_NONBLOCK is a
// flag of the open file description the host shares with the peer, so on
// Linux a peer can clear it under the host. Each case runs in a child process
// with a watchdog: the host's calls return, close() returns, the process exits.
// Nothing of it may rest on signals or timers, which other code in the
// process owns as much as we do: the second table crosses a peer that does
// everything at once with what such code may have done (the test kit stands
// in for it).
const test = require('node:test');
const assert = require('node:assert/strict');
const { isLinux, runChild, spawnChild, childOutcome, fixture, emulation } = require('./support/helpers');
const { caseNames } = require('./fixtures/hostile_child');

const child = fixture('hostile_child.js');
const WATCHDOG_MS = 120000;
const ENDINGS = ['close', 'exit'];
const OTHER_CODE = ['none', 'handler-restart', 'ignore', 'default', 'block-all', 'ignored-at-exec', 'no-timers'];

function runCase(name, ending, other = 'none') {
  if (other !== 'ignored-at-exec') return runChild(child, [name, ending, other], WATCHDOG_MS);
  // Dispositions set to SIG_IGN survive exec: the shell leaves every
  // real-time signal ignored for the node it becomes. A preloaded sanitizer
  // runtime is for that node, not for the shell.
  const script = 'trap "" $(seq $(kill -l RTMIN) $(kill -l RTMAX)); LD_PRELOAD="$QHB_NODE_PRELOAD" exec "$@"';
  const env = { ...process.env, LD_PRELOAD: '', QHB_NODE_PRELOAD: process.env.LD_PRELOAD || '' };
  const proc = spawnChild('bash', ['-c', script, 'bash', process.execPath, child, name, ending, other], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env,
  });
  return childOutcome(proc, WATCHDOG_MS, `${name} × ${ending} × ${other}`);
}

function expectReturned(result, ending) {
  assert.strictEqual(result.signal, null, result.stderr);
  assert.strictEqual(result.code, 0, result.stderr);
  const expected = ending === 'close' ? ['calls returned', 'closed'] : ['calls returned'];
  assert.deepStrictEqual(result.stdout.trim().split('\n'), expected);
}

function endingText(ending) {
  return ending === 'close' ? 'close()' : 'process.exit() while started';
}

const skip = isLinux ? false : "only on Linux can a peer change the host's view of an event";
for (const name of caseNames) {
  for (const ending of ENDINGS) {
    test(`hostile peer: ${name}, then ${endingText(ending)}`, { skip }, async () => {
      expectReturned(await runCase(name, ending), ending);
    });
  }
}

for (const other of OTHER_CODE) {
  for (const ending of ENDINGS) {
    test(
      `hostile peer on every event, other code: ${other}; signalResult, signalAsyncInject, the watcher, waitSlot, then ${endingText(ending)}`,
      { skip: skip || (other === 'block-all' && emulation.signals) },
      async () => {
        expectReturned(await runCase('every call', ending, other), ending);
      },
    );
  }
}
