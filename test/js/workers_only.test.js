'use strict';
// The package used only in worker threads (the main thread never loads it),
// each shape in workers one after another and several at once: every worker
// ends as its shape says, and the process lives on and exits 0 after they
// have all gone and unloaded the modules.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runChild, fixture } = require('./support/helpers');

const child = fixture('workers_only_child.js');
const WATCHDOG_MS = 120000;
const WORKERS = 3;

// Each shape, with what its workers tell before they end and their exit code.
const shapes = [
  { shape: 'waiter', said: 'returned', exit: 0 },
  { shape: 'session', said: 'returned', exit: 0 },
  { shape: 'started session', said: 'returned', exit: 0 },
  { shape: 'peer', said: 'returned', exit: 0 },
  { shape: 'objects', said: 'returned', exit: 0 },
  { shape: 'rtt', said: 'returned', exit: 0 },
  // terminate() ends a worker with exit code 1.
  { shape: 'blocked waiter', said: 'blocking', exit: 1 },
  { shape: 'blocked peer', said: 'blocking', exit: 1 },
  { shape: 'pending result', said: 'blocking', exit: 1 },
];

for (const { shape, said, exit } of shapes) {
  for (const order of ['sequential', 'concurrent']) {
    test(`workers only: ${shape}, ${WORKERS} workers ${order === 'sequential' ? 'one after another' : 'at once'}`, async () => {
      const result = await runChild(child, [shape, order, String(WORKERS)], WATCHDOG_MS);
      assert.equal(result.signal, null, result.stderr);
      assert.equal(result.code, 0, result.stderr);
      const lines = result.stdout.trim().split('\n');
      assert.equal(lines.pop(), 'done');
      assert.deepEqual(
        lines.sort(),
        Array.from({ length: WORKERS }, (_, i) => `worker ${i}: ${said}, exit ${exit}`),
      );
    });
  }
}
