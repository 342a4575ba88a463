'use strict';
// No C or C++ file includes a header of a layer above its own. Each layer
// is a folder and names the layers it builds on directly; it may include
// their headers, those of the layers they build on, and so on down. A file
// belongs to the deepest layer folder that holds it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');

const layers = {
  // The C peer library, the protocol's one definition.
  peer: [],
  // The platform library, one copy per process.
  'src/platform/library': [],
  // The one platform header and our Linux implementation behind it.
  'src/platform': ['src/platform/library'],
  // node-addon-api as both modules configure it, and the error conventions.
  'src/napi': ['src/platform'],
  'src/hot_bridge': ['src/napi', 'peer'],
  'src/rtt': ['src/napi'],
  // The two modules' entries and their own features.
  'src/addon': ['src/hot_bridge', 'src/rtt'],
  'src/extras': ['src/hot_bridge'],
  // Apart, on what each drives: the reference peer, the test kit, the
  // native unit tests, the bench programs and the example peer. (The
  // refusing host includes only what CMake generates for it.)
  tools: ['src/hot_bridge'],
  // The kit reads the host's channel through the C peer library (Windows);
  // its hostile host and waiting peer are C peers on it.
  'test/kit': ['src/napi', 'peer'],
  'test/native': ['src/hot_bridge', 'src/rtt'],
  // The fuzz harnesses, on the readers they drive.
  'test/fuzz': ['src/platform', 'peer'],
  'bench/native': ['src/platform'],
  examples: ['peer'],
};

// Where `#include "..."` looks after the including file's own folder: the
// include directories of CMakeLists.txt.
const includeDirs = ['src', 'peer'];

function layerOf(file) {
  let found = null;
  for (const layer of Object.keys(layers)) {
    if (file.startsWith(`${layer}/`) && (found === null || layer.length > found.length)) found = layer;
  }
  return found;
}

function below(layer, seen = new Set()) {
  for (const lower of layers[layer]) {
    if (!seen.has(lower)) {
      seen.add(lower);
      below(lower, seen);
    }
  }
  return seen;
}

// `sources` maps each file (relative to the checkout, with /) to the names
// its `#include "..."` lines give; the text of each fault found.
function violations(sources) {
  const faults = [];
  for (const [file, includes] of Object.entries(sources)) {
    const layer = layerOf(file);
    if (layer === null) {
      faults.push(`${file} lies in no layer`);
      continue;
    }
    const allowed = below(layer);
    for (const name of includes) {
      const candidates = [
        path.posix.join(path.posix.dirname(file), name),
        ...includeDirs.map((dir) => `${dir}/${name}`),
      ];
      const target = candidates.find((candidate) => candidate in sources);
      if (target === undefined) {
        faults.push(`${file} includes "${name}", which is no file of the checkout`);
        continue;
      }
      const targetLayer = layerOf(target);
      if (targetLayer !== layer && !allowed.has(targetLayer)) {
        faults.push(`${file} includes "${name}" of ${targetLayer}, which ${layer} does not build on`);
      }
    }
  }
  return faults;
}

function readSources() {
  const sources = {};
  const walk = (dir) => {
    for (const entry of fs.readdirSync(path.join(root, dir), { withFileTypes: true })) {
      const rel = `${dir}/${entry.name}`;
      if (entry.isDirectory()) {
        walk(rel);
      } else if (/\.(c|cpp|h)$/.test(entry.name)) {
        const text = fs.readFileSync(path.join(root, rel), 'utf8');
        sources[rel] = [...text.matchAll(/^[ \t]*#[ \t]*include[ \t]*"([^"]+)"/gm)].map((match) => match[1]);
      }
    }
  };
  // Everything in src/ must lie in a layer; the other layers are folders of their own.
  for (const dir of ['src', ...Object.keys(layers).filter((layer) => !layer.startsWith('src/'))]) walk(dir);
  return sources;
}

test('the checker names each include that breaks the layers', async (t) => {
  const cases = [
    {
      name: 'a class registering itself in the module above it',
      sources: { 'src/hot_bridge/waiter.cpp': ['extras/extras.h'], 'src/extras/extras.h': [] },
      faults: [
        'src/hot_bridge/waiter.cpp includes "extras/extras.h" of src/extras, which src/hot_bridge does not build on',
      ],
    },
    {
      name: 'the platform layer reaching up to the Node-API glue',
      sources: { 'src/platform/posix/win32.cpp': ['napi/napi.h'], 'src/napi/napi.h': [] },
      faults: ['src/platform/posix/win32.cpp includes "napi/napi.h" of src/napi, which src/platform does not build on'],
    },
    {
      name: 'the platform library reaching up to the platform header',
      sources: { 'src/platform/library/a.cpp': ['platform/platform.h'], 'src/platform/platform.h': [] },
      faults: [
        'src/platform/library/a.cpp includes "platform/platform.h" of src/platform, which src/platform/library does not build on',
      ],
    },
    {
      name: 'one sibling including the other',
      sources: { 'src/rtt/rtt_session.cpp': ['hot_bridge/session.h'], 'src/hot_bridge/session.h': [] },
      faults: [
        'src/rtt/rtt_session.cpp includes "hot_bridge/session.h" of src/hot_bridge, which src/rtt does not build on',
      ],
    },
    {
      name: 'layers further down, a relative include and the peer header',
      sources: {
        'src/addon/module.cpp': ['platform/platform.h', 'qhb_peer.h'],
        'src/platform/platform.h': ['posix/win32.h'],
        'src/platform/posix/win32.h': [],
        'peer/qhb_peer.h': [],
      },
      faults: [],
    },
    {
      name: 'a file outside every layer, and an include that finds no file',
      sources: { 'src/elsewhere/a.cpp': [], 'src/rtt/b.cpp': ['rtt/missing.h'] },
      faults: [
        'src/elsewhere/a.cpp lies in no layer',
        'src/rtt/b.cpp includes "rtt/missing.h", which is no file of the checkout',
      ],
    },
  ];
  for (const { name, sources, faults } of cases) {
    await t.test(name, () => assert.deepEqual(violations(sources), faults));
  }
});

test('no source file includes a header of a layer above its own', () => {
  const sources = readSources();
  // A layer whose folder moved would otherwise hold nothing and pass.
  const empty = Object.keys(layers).filter((layer) => !Object.keys(sources).some((file) => layerOf(file) === layer));
  assert.deepEqual(empty, [], 'layers without a file');
  assert.deepEqual(violations(sources), []);
});
