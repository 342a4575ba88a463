'use strict';
// The named codes, and the package's own errors' codes, from the installed
// package.
//   node codes.cjs
const assert = require('node:assert/strict');
const q = require('quorvelle-hot-bridge');

assert.deepStrictEqual(q.statusCodes, { QUEUE_FULL: 15, CLOSING: 16, WAIT_FAILED: 4294967295 });
assert.strictEqual(q.describeStatus(4294967295).name, 'WAIT_FAILED');
assert.strictEqual(q.rttErrorCodes.NOT_FOUND, 1168);
assert.strictEqual(q.rttErrorCodes.IP_REQ_TIMED_OUT, 11010);
assert.strictEqual(q.describeRttError(11010).name, 'IP_REQ_TIMED_OUT');
assert.throws(() => q.readPacket({ getMappingBuffer: () => new ArrayBuffer(16) }, 2), {
  code: q.errorCodes.invalidArgument,
});
// The extras module's native errors carry theirs; the add-on's carry none.
assert.throws(() => new q.HotBridgeWaiter(), { name: 'TypeError', code: q.errorCodes.invalidArgument });
const objects = q.createBridgeObjects();
objects.close();
assert.throws(() => objects.toOptions(), { code: q.errorCodes.invalidState, message: 'mappingHandle is closed' });
assert.throws(
  () => new q.HotBridgeSession(),
  (error) => error instanceof TypeError && !('code' in error),
);
assert.rejects(q.spawnPeer('x', [1]), { code: 'ERR_QHB_INVALID_ARG' }).then(() => {
  console.log(
    `codes.cjs: ${Object.keys(q.rttErrorCodes).length} lastError names, ${Object.keys(q.statusCodes).length} status names, error codes`,
  );
});
