// Explicit resource management (Node 24): what the package adds closes at
// the end of a `using` block, and `await using` of spawnPeer's result also
// waits for the peer's exit.
//   node using.mjs
import assert from 'node:assert/strict';
import path from 'node:path';
import { createRequire } from 'node:module';
import { createBridgeObjects, HotBridgeWaiter, spawnPeer } from 'quorvelle-hot-bridge';

const require = createRequire(import.meta.url);
const examples = path.join(path.dirname(require.resolve('quorvelle-hot-bridge/package.json')), 'examples');

let kept;
{
  using objects = createBridgeObjects();
  using waiter = new HotBridgeWaiter(createBridgeObjects().toOptions());
  kept = { objects, waiter };
}
assert.throws(() => kept.objects.mappingHandle, /is closed/);
assert.throws(() => kept.waiter.waitSlot(0), { message: 'hot bridge waiter is closed' });

let spawned;
{
  await using peer = await spawnPeer(process.execPath, [path.join(examples, 'peer', 'peer.js'), '1', '64'], {
    stdio: 'ignore',
    keepOpen: true,
  });
  spawned = peer;
}
assert.throws(() => spawned.session.getMappingBuffer(), { message: 'hot bridge mapping is closed' });
assert.notStrictEqual(spawned.child.exitCode ?? spawned.child.signalCode, null);
console.log(`using.mjs: node ${process.version}: objects, waiter and spawnPeer's result disposed`);
