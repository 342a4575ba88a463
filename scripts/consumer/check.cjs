'use strict';
// A CommonJS consumer: the exports, the binary they came from, and one
// RttSession toward 127.0.0.1 up to its first sample or its first error.
//   node check.cjs [--from prebuilt|"source build"]
const assert = require('node:assert/strict');
const path = require('node:path');
const { parseArgs } = require('node:util');

const { values } = parseArgs({ options: { from: { type: 'string', default: 'prebuilt' } }, strict: true });
const { from } = values;

const pkg = require('quorvelle-hot-bridge');
const installed = path.dirname(require.resolve('quorvelle-hot-bridge/package.json'));
const native = require(path.join(installed, 'lib', 'native.js'));
assert.deepStrictEqual(Object.keys(pkg).slice(0, 3), ['HotBridgeSession', 'createSession', 'RttSession']);
// Functions and classes, and frozen tables: the region's layout and the codes.
const TABLES = ['layout', 'statusCodes', 'rttErrorCodes', 'errorCodes'];
for (const [key, value] of Object.entries(pkg)) {
  assert.strictEqual(typeof value, TABLES.includes(key) ? 'object' : 'function', key);
  if (TABLES.includes(key)) assert.ok(Object.isFrozen(value), key);
}
assert.strictEqual(pkg.HotBridgePeer.layout, pkg.layout);

const loaded = Object.keys(require.cache).filter((file) => file.endsWith('.node'));
for (const name of native.modules) {
  const wanted = native.candidates(name).find((candidate) => candidate.kind === from).file;
  assert.ok(loaded.includes(wanted), `${name} was not loaded from ${wanted} (loaded: ${loaded.join(', ')})`);
}

const session = new pkg.RttSession({ remoteAddr: '127.0.0.1', method: 'icmp', pollIntervalMs: 100 });
const deadline = Date.now() + 60_000;
const timer = setInterval(() => {
  const successes = session.successes();
  const lastError = session.lastError();
  const done = successes > 0 || lastError !== 0;
  if (!done && Date.now() < deadline) return;
  clearInterval(timer);
  const attempts = session.attempts();
  const sample = session.read();
  const source = session.sourceMode();
  session.stop();
  if (!done) {
    console.error('check.cjs: the RttSession reached neither a sample nor an error in 60 s');
    process.exitCode = 1;
    return;
  }
  const outcome = successes > 0 ? `first sample ${sample} ms (${source})` : `first error ${lastError}`;
  console.log(
    `check.cjs: ${process.platform}-${process.arch} node ${process.version}: exports ${Object.keys(pkg).join(', ')} ` +
      `from ${path.basename(path.dirname(loaded[0]))}; RttSession toward 127.0.0.1: ${outcome} after ${attempts} attempt(s)`,
  );
}, 25);
