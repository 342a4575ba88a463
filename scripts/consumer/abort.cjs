'use strict';
// spawnPeer and an AbortSignal: aborted before the call and while the peer
// starts, the promise rejects with an AbortError and the child is gone;
// aborted once it runs, the child is killed and reports the abort as its
// 'error', as with spawn, and the session is closed.
//   node abort.cjs
const assert = require('node:assert/strict');
const path = require('node:path');
const { once } = require('node:events');
const { spawnPeer } = require('quorvelle-hot-bridge');

const examples = path.join(path.dirname(require.resolve('quorvelle-hot-bridge/package.json')), 'examples');
const peer = [path.join(examples, 'peer', 'peer.js'), '1', '64'];
const abortError = { name: 'AbortError', code: 'ABORT_ERR' };

async function main() {
  await assert.rejects(spawnPeer(process.execPath, peer, { signal: AbortSignal.abort() }), abortError);

  const during = new AbortController();
  const starting = spawnPeer(process.execPath, peer, { signal: during.signal, stdio: 'ignore' });
  during.abort();
  await assert.rejects(starting, abortError);

  const after = new AbortController();
  const { session, child } = await spawnPeer(process.execPath, peer, { signal: after.signal, stdio: 'ignore' });
  session.getMappingBuffer();
  const error = once(child, 'error');
  // (events.once would take the 'error' as its own failure.)
  const exit = new Promise((resolve) => child.once('exit', (...outcome) => resolve(outcome)));
  after.abort();
  assert.deepStrictEqual([(await error)[0].name, (await error)[0].code], ['AbortError', 'ABORT_ERR']);
  assert.throws(() => session.getMappingBuffer(), { message: 'hot bridge mapping is closed' });
  const [, signal] = await exit;
  console.log(`abort.cjs: before and while starting: AbortError; after: the child ended by ${signal}, session closed`);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
