'use strict';
// The package entry as a user gets it, in a copy of its own: which binary the
// loader takes, what it says when none loads, the ES module entry, the
// install step's choice between a prebuilt binary and a source build, and
// prebuilt binaries that are not what the prebuild made.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { root, releaseDir, defaultBuildDir, tempFolder } = require('./support/helpers');
const native = require('../../lib/native');

const EXPORTS = [
  'HotBridgeSession',
  'createSession',
  'RttSession',
  'createBridgeObjects',
  'spawnPeer',
  'HotBridgeWaiter',
  'HotBridgeLoopSession',
  'HotBridgePeer',
  'layout',
  'readPacket',
  'answerSlot',
  'statusCodes',
  'rttErrorCodes',
  'describeStatus',
  'describeRttError',
  'errorCodes',
];
// The entry's own JavaScript, by export: where it comes from.
const OWN = {
  layout: ['layout.js', 'layout'],
  readPacket: ['slots.js', 'readPacket'],
  answerSlot: ['slots.js', 'answerSlot'],
  statusCodes: ['codes.js', 'statusCodes'],
  rttErrorCodes: ['codes.js', 'rttErrorCodes'],
  describeStatus: ['codes.js', 'describeStatus'],
  describeRttError: ['codes.js', 'describeRttError'],
  errorCodes: ['errors.js', 'codes'],
};
const ENTRY = [
  'package.json',
  'index.js',
  'index.mjs',
  'lib/native.js',
  'lib/install.js',
  'lib/layout.js',
  'lib/errors.js',
  'lib/slots.js',
  'lib/codes.js',
  'lib/spawn_peer.js',
];
const PREBUILT = 'prebuilt';
const SOURCE = 'source build';
const PLATFORM_BUILD = `${process.platform}-${process.arch} build`;

// A copy of the entry in a fresh folder, with each module's binary placed as
// `layout` says for each place: 'good' (the add-on under test), 'broken' (a
// file that is no module), or nothing. A prebuilt folder gets its integrity
// record, written as the prebuild writes it.
function makePackage(t, layout) {
  const dir = tempFolder(t, 'qhb-package-');
  for (const file of ENTRY) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(dir, file));
  }
  const places = {};
  for (const name of native.modules) {
    for (const { kind, file } of native.candidates(name)) {
      const copy = path.join(dir, path.relative(root, file));
      (places[kind] ||= []).push(copy);
      if (!layout[kind]) continue;
      fs.mkdirSync(path.dirname(copy), { recursive: true });
      if (layout[kind] === 'good') fs.copyFileSync(path.join(releaseDir, `${name}.node`), copy);
      else fs.writeFileSync(copy, 'not a native module\n');
      // A good module finds the platform library beside itself.
      for (const library of native.libraries[process.platform]) {
        if (layout[kind] === 'good')
          fs.copyFileSync(path.join(releaseDir, library), path.join(path.dirname(copy), library));
      }
    }
  }
  if (layout[PREBUILT] === 'good') native.writeRecord(path.dirname(places[PREBUILT][0]), process.platform);
  return { dir, places };
}

test("loader: a checkout's own build is the first place looked, and the folder the tests take by default", () => {
  // npm install builds there with cmake-js on every platform; only a cross
  // build for another platform has a folder of its own, named on purpose.
  for (const name of native.modules) {
    assert.deepStrictEqual(
      native.candidates(name).map(({ kind, file }) => [kind, path.relative(root, file)]),
      [
        [SOURCE, path.join('build', 'Release', `${name}.node`)],
        [PLATFORM_BUILD, path.join('build', native.target, 'Release', `${name}.node`)],
        [PREBUILT, path.join('prebuilds', native.target, `${name}.node`)],
      ],
    );
    assert.strictEqual(path.join(defaultBuildDir, 'Release', `${name}.node`), native.candidates(name)[0].file);
  }
});

// The build command the loader's error names for the package in `dir`.
const buildCommand = (dir) => `\`node "${path.join(dir, 'lib', 'install.js')}"\``;

const LOADS = [
  { name: 'a source build that loads comes first', layout: { [PREBUILT]: 'good', [SOURCE]: 'good' }, from: SOURCE },
  {
    name: 'a source build that does not load gives way to the prebuilt binary',
    layout: { [PREBUILT]: 'good', [SOURCE]: 'broken' },
    from: PREBUILT,
  },
  { name: 'without a source build the prebuilt binary is taken', layout: { [PREBUILT]: 'good' }, from: PREBUILT },
  {
    name: "a build for this platform beside another's comes before a prebuilt binary",
    layout: { [PREBUILT]: 'good', [SOURCE]: 'broken', [PLATFORM_BUILD]: 'good' },
    from: PLATFORM_BUILD,
  },
];

for (const { name, layout, from } of LOADS) {
  test(`loader: ${name}`, (t) => {
    const { dir, places } = makePackage(t, layout);
    const pkg = require(dir);
    assert.deepStrictEqual(Object.keys(pkg), EXPORTS);
    for (const file of places[from]) assert.ok(require.cache[file], `${file} was not loaded`);
    const loaded = places[from].map((file) => require(file));
    for (const key of EXPORTS) {
      // spawnPeer, createBridgeObjects (disposable) and OWN are the entry's
      // own JavaScript; the rest come from the modules.
      const source = loaded.find((module) => key in module);
      if (OWN[key]) {
        const [file, name] = OWN[key];
        assert.strictEqual(pkg[key], require(path.join(dir, 'lib', file))[name], key);
      } else if (source && key !== 'createBridgeObjects') assert.strictEqual(pkg[key], source[key], key);
      else assert.strictEqual(typeof pkg[key], 'function', key);
    }
    for (const other of Object.values(places).flat()) {
      if (!places[from].includes(other)) assert.strictEqual(require.cache[other], undefined, other);
    }
  });
}

const FAILURES = [
  { name: 'nothing built', layout: {} },
  // A prebuilt folder without its record is a damaged install: installing
  // again is the first thing to say.
  { name: 'only binaries that do not load', layout: { [PREBUILT]: 'broken', [SOURCE]: 'broken' }, reinstall: true },
];

for (const { name, layout, reinstall = false } of FAILURES) {
  test(`loader: ${name}: one line names every path tried, why it failed, and the build command`, (t) => {
    const { dir, places } = makePackage(t, layout);
    assert.throws(
      () => require(dir),
      (error) => {
        assert.doesNotMatch(error.message, /\n/);
        assert.match(error.message, new RegExp(`no ${native.modules[0]}\\.node loads on ${native.target}: `));
        const at = error.message.indexOf('not found: ');
        const [found, absent] = at < 0 ? [error.message, ''] : [error.message.slice(0, at), error.message.slice(at)];
        for (const [kind, files] of Object.entries(places)) {
          if (layout[kind])
            assert.ok(found.includes(`${files[0]} (${kind}): `), `${kind} missing from: ${error.message}`);
          else assert.ok(absent.includes(`${files[0]} (${kind})`), `${kind} not said to be missing: ${error.message}`);
        }
        assert.ok(
          error.message.endsWith(
            (reinstall ? '. Reinstall the package (npm install quorvelle-hot-bridge), or build' : '. Build') +
              ` them from source with ${buildCommand(dir)} (needs CMake 3.18 or later and a C++20 compiler).`,
          ),
          error.message,
        );
        assert.strictEqual(error.code, 'ERR_QHB_NO_BINARY');
        // Windows ends its own messages with \r\n, which the reasons leave out.
        assert.doesNotMatch(error.message, /\r/);
        return true;
      },
    );
  });
}

test("the region's layout is one frozen object: the entry's layout, and HotBridgePeer.layout, read-only", (t) => {
  const { dir } = makePackage(t, { [PREBUILT]: 'good' });
  const pkg = require(dir);
  assert.ok(Object.isFrozen(pkg.layout));
  assert.deepStrictEqual(Object.getOwnPropertyDescriptor(pkg.HotBridgePeer, 'layout'), {
    value: pkg.layout,
    writable: false,
    enumerable: true,
    configurable: false,
  });
  // The entry evaluated again over modules already loaded works on.
  delete require.cache[require.resolve(dir)];
  const again = require(dir);
  assert.strictEqual(again.HotBridgePeer, pkg.HotBridgePeer);
  assert.deepStrictEqual(again.layout, pkg.layout);
});

test('the ES module entry gives the same exports, by name and as the default', async (t) => {
  const { dir } = makePackage(t, { [PREBUILT]: 'good' });
  const cjs = require(dir);
  const esm = await import(pathToFileURL(path.join(dir, 'index.mjs')).href);
  assert.deepStrictEqual(Object.keys(esm).sort(), [...Object.keys(cjs), 'default'].sort());
  for (const key of Object.keys(cjs)) assert.strictEqual(esm[key], cjs[key], key);
  assert.strictEqual(esm.default, cjs);
});

// The install step in a copy whose PATH has none of the build tools.
function install(dir) {
  const emptyDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qhb-path-'));
  try {
    const env = { ...process.env, PATH: emptyDir };
    delete env.npm_config_build_from_source;
    return spawnSync(process.execPath, [path.join(dir, 'lib', 'install.js')], { cwd: dir, env, encoding: 'utf8' });
  } finally {
    fs.rmSync(emptyDir, { recursive: true, force: true });
  }
}

test('install: a prebuilt binary that loads means no build at all', (t) => {
  const { dir } = makePackage(t, { [PREBUILT]: 'good' });
  const result = install(dir);
  assert.strictEqual(result.status, 0, result.stderr);
  assert.strictEqual(result.stderr, '');
  assert.strictEqual(fs.existsSync(path.join(dir, 'build')), false);
});

test('install: without a prebuilt binary that loads it says what a source build lacks', (t) => {
  const { dir } = makePackage(t, { [PREBUILT]: 'broken' });
  const result = install(dir);
  assert.strictEqual(result.status, 1, result.stderr);
  assert.match(result.stderr, new RegExp(`no prebuilt binary loads on ${native.target}`));
  assert.match(result.stderr, /needs what this machine lacks: cmake/);
  if (process.platform !== 'win32') assert.match(result.stderr, /a C\+\+20 compiler/);
  assert.strictEqual(fs.existsSync(path.join(dir, 'build')), false);
});

// Prebuilt binaries that are not what the prebuild made: the first module's
// file cut short (a disk that filled during the install), one byte changed,
// or no record. A cut-short module ends a process that maps it with SIGBUS,
// so each case is tried in a child process, which must exit with an error.
const firstModule = `${native.modules[0]}.node`;
const lastFile = native.nativeFiles().at(-1);
const DAMAGE = [
  {
    name: 'a prebuilt module cut short',
    file: firstModule,
    damage: (file) => fs.truncateSync(file, 4096),
    reason: (name, size) => `${name} is damaged: 4096 bytes where the prebuild made ${size}`,
  },
  {
    name: `the last of the platform's files (${lastFile}) cut short`,
    file: lastFile,
    damage: (file) => fs.truncateSync(file, 4096),
    reason: (name, size) => `${name} is damaged: 4096 bytes where the prebuild made ${size}`,
  },
  {
    name: 'a prebuilt module with one byte changed',
    file: firstModule,
    damage: (file) => {
      const bytes = fs.readFileSync(file);
      bytes[bytes.length >> 1] ^= 0xff;
      fs.writeFileSync(file, bytes);
    },
    reason: (name) => `${name} is damaged: its SHA-256 is not the one the prebuild recorded`,
  },
  {
    name: 'prebuilt binaries without their record',
    file: firstModule,
    damage: (file) => fs.rmSync(path.join(path.dirname(file), native.RECORD)),
    reason: () => `${native.RECORD} cannot be read (ENOENT), so no file there is loaded`,
  },
];

for (const { name, file: damaged, damage, reason } of DAMAGE) {
  test(`${name}: require and the install step say so in one line naming the file, and nothing crashes`, (t) => {
    const { dir, places } = makePackage(t, { [PREBUILT]: 'good' });
    const file = places[PREBUILT][0];
    const target = path.join(path.dirname(file), damaged);
    const size = fs.statSync(target).size;
    damage(target);
    const expected = reason(damaged, size);

    const loaded = spawnSync(process.execPath, ['-e', 'require(process.argv[1])', dir], { encoding: 'utf8' });
    assert.strictEqual(loaded.signal, null, loaded.stderr);
    assert.strictEqual(loaded.status, 1, loaded.stderr);
    const line = loaded.stderr.split(/\r?\n/).find((text) => text.startsWith('Error: quorvelle-hot-bridge: '));
    assert.ok(line, loaded.stderr);
    assert.ok(line.includes(`${file} (${PREBUILT}): ${expected}; not found: `), line);
    // Installing again mends it; building is the other way.
    assert.ok(
      line.endsWith(
        `. Reinstall the package (npm install quorvelle-hot-bridge), or build them from source with ${buildCommand(dir)}` +
          ' (needs CMake 3.18 or later and a C++20 compiler).',
      ),
      line,
    );

    const installed = install(dir);
    assert.strictEqual(installed.signal, null, installed.stderr);
    assert.strictEqual(installed.status, 1, installed.stderr);
    assert.strictEqual(installed.stderr.trim().split(/\r?\n/).length, 1, installed.stderr);
    const folder = path.join('prebuilds', native.target);
    assert.ok(
      installed.stderr.includes(`no prebuilt binary loads on ${native.target} (${folder}: ${expected})`),
      installed.stderr,
    );
    assert.match(installed.stderr, /needs what this machine lacks: cmake/);
  });
}

test('the integrity record holds each file of the platform, and an intact folder passes its check', (t) => {
  const { places } = makePackage(t, { [PREBUILT]: 'good' });
  const folder = path.dirname(places[PREBUILT][0]);
  const record = JSON.parse(fs.readFileSync(path.join(folder, native.RECORD), 'utf8'));
  assert.deepStrictEqual(Object.keys(record).sort(), native.nativeFiles().slice().sort());
  for (const [name, { size, sha256 }] of Object.entries(record)) {
    assert.strictEqual(size, fs.statSync(path.join(folder, name)).size, name);
    assert.match(sha256, /^[0-9a-f]{64}$/, name);
  }
  assert.strictEqual(native.damage(folder), null);
});
