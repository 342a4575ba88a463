'use strict';
// The C peer library, in the example peer, facing a host that gives it the
// wrong things: each is refused with its own message, naming the value,
// before the peer touches anything. The native tests go into the Linux
// details; this runs the same library on every platform.
const test = require('node:test');
const assert = require('node:assert/strict');
const { makeBridgeResources, EXAMPLE_PEER_PATH, spawnChild, inheritedBy, childOutcome } = require('./support/helpers');

const ENV = [
  'QHB_MAPPING_HANDLE',
  'QHB_ASYNC_INJECT_HANDLE',
  'QHB_SLOT0_PACKET_READY_HANDLE',
  'QHB_SLOT0_RESULT_READY_HANDLE',
  'QHB_SLOT1_PACKET_READY_HANDLE',
  'QHB_SLOT1_RESULT_READY_HANDLE',
];

// Starts the example peer with `handles` inherited and the environment
// naming them as `name(values)` changes it.
function runPeer(handles, mappingSize, name) {
  const inherited = inheritedBy(handles);
  const env = { ...process.env, QHB_MAPPING_SIZE: String(mappingSize) };
  ENV.forEach((key, i) => (env[key] = inherited.values[i]));
  Object.assign(env, name(inherited.values));
  let child;
  try {
    child = spawnChild(EXAMPLE_PEER_PATH, ['1', '8'], { stdio: ['ignore', 'pipe', 'pipe', ...inherited.stdio], env });
  } finally {
    inherited.spawned();
  }
  return childOutcome(child, 60000, 'example peer');
}

const same = () => ({});
const cases = [
  {
    name: 'an event given as the mapping',
    env: (v) => ({ QHB_MAPPING_HANDLE: v[1] }),
    code: 1,
    stderr:
      'qhb_example_peer: open: the mapping value is not a shared-memory object open for reading and writing (QHB_MAPPING_HANDLE)',
  },
  {
    name: 'the mapping given as an event',
    env: (v) => ({ QHB_SLOT0_PACKET_READY_HANDLE: v[0] }),
    code: 1,
    stderr: 'qhb_example_peer: open: an event value is not an event (QHB_SLOT0_PACKET_READY_HANDLE)',
  },
  {
    name: 'a mapping smaller than its size',
    objectSize: 4096,
    env: same,
    code: 1,
    stderr: 'qhb_example_peer: open: the mapping is smaller than its mapping size (QHB_MAPPING_HANDLE)',
  },
  ...['010', ' 7', '+7', '-5', '0x10'].map((text) => ({
    name: `${JSON.stringify(text)} as a value`,
    env: () => ({ QHB_SLOT1_RESULT_READY_HANDLE: text }),
    code: 2,
    stderr: 'qhb_example_peer: no handles, or bad ones, on the command line or in the environment',
  })),
];

test('the C peer library refuses what is not its objects, saying which value', async (t) => {
  for (const c of cases) {
    await t.test(c.name, async () => {
      const resources = makeBridgeResources(c.objectSize ? { objectSize: c.objectSize } : {});
      try {
        const { code, stdout, stderr } = await runPeer(resources.handles, resources.mappingSize, c.env);
        assert.strictEqual(stderr.trim(), c.stderr);
        assert.strictEqual(code, c.code);
        assert.strictEqual(stdout, '');
      } finally {
        resources.closeAll();
      }
    });
  }
});
