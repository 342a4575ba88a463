// An ES module consumer: named imports, the namespace, and the default are
// the very objects that require gives.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import * as namespace from 'quorvelle-hot-bridge';
import entry, { HotBridgeSession, createSession, RttSession } from 'quorvelle-hot-bridge';

const cjs = createRequire(import.meta.url)('quorvelle-hot-bridge');
assert.deepStrictEqual(
  Object.keys(namespace)
    .filter((key) => key !== 'default')
    .sort(),
  Object.keys(cjs).sort(),
);
for (const key of Object.keys(cjs)) assert.strictEqual(namespace[key], cjs[key], key);
assert.strictEqual(entry, cjs);
assert.strictEqual(HotBridgeSession, cjs.HotBridgeSession);
assert.strictEqual(createSession, cjs.createSession);
assert.strictEqual(RttSession, cjs.RttSession);
console.log(
  `check.mjs: ${process.platform}-${process.arch} node ${process.version}: named imports ${Object.keys(cjs).join(', ')}`,
);
