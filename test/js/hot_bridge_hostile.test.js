'use strict';
// A peer that misbehaves on purpose cannot block the host: O_NONBLOCK is a
// flag of the open file description the host shares with the peer, so on
// Linux a peer can clear it under the host. Each case runs in a child process
// with a watchdog: the host's calls return, close() returns, the process exits.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { isLinux, runChild } = require('./helpers');
const { caseNames } = require('./fixtures/hostile_child');

const child = path.join(__dirname, 'fixtures', 'hostile_child.js');
const WATCHDOG_MS = 120000;

function runCase(name, ending) {
  return runChild(child, [name, ending], WATCHDOG_MS);
}

const skip = isLinux ? false : 'only on Linux can a peer change the host\'s view of an event';
for (const name of caseNames) {
  for (const ending of ['close', 'exit']) {
    test(`hostile peer: ${name}, then ${ending === 'close' ? 'close()' : 'process.exit() while started'}`, { skip }, async () => {
      const result = await runCase(name, ending);
      assert.strictEqual(result.signal, null, result.stderr);
      assert.strictEqual(result.code, 0, result.stderr);
      const expected = ending === 'close' ? ['calls returned', 'closed'] : ['calls returned'];
      assert.deepStrictEqual(result.stdout.trim().split('\n'), expected);
    });
  }
}
