'use strict';
// A build folder whose files do not load cleanly (cut short, as by a disk
// that filled during the build, or made for another architecture) is judged
// by the files' own headers before anything is mapped: a file cut short
// would otherwise end the process with SIGBUS at require. Each case runs in
// a child process: one line says what is wrong, and the prebuilt binaries
// load in its place, or, with none, require throws that line.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { releaseDir } = require('./support/helpers');
const { BUILD, PREBUILT, makePackageCopy, nativeFilesOf } = require('./support/package_copy');
const native = require('../../lib/native');

// A copy of the entry with this build's native files in build/Release and,
// if asked, in prebuilds/ with their record.
function makePackage(t, withPrebuilt) {
  const files = nativeFilesOf(releaseDir);
  return makePackageCopy(
    t,
    'qhb-build-damage-',
    withPrebuilt ? { [BUILD]: files, [PREBUILT]: files } : { [BUILD]: files },
  );
}

const otherArch =
  process.arch === 'arm64' ? { elf: 62, pe: 0x8664, name: 'x64' } : { elf: 183, pe: 0xaa64, name: 'arm64' };

// How each file is damaged, and the reason the loader must give for it.
const DAMAGE = [
  {
    name: 'a module cut short',
    file: `${native.modules[0]}.node`,
    damage: (file) => fs.truncateSync(file, Math.floor(fs.statSync(file).size / 2)),
    reason: (name) => new RegExp(`${name} is damaged: \\d+ bytes where its headers need \\d+`),
  },
  {
    name: 'the second module cut short',
    file: `${native.modules.at(-1)}.node`,
    damage: (file) => fs.truncateSync(file, Math.floor(fs.statSync(file).size / 2)),
    reason: (name) => new RegExp(`${name} is damaged: \\d+ bytes where its headers need \\d+`),
  },
  {
    name: "the platform's library cut short",
    file: native.nativeFiles().at(-1),
    damage: (file) => fs.truncateSync(file, Math.floor(fs.statSync(file).size / 2)),
    reason: (name) => new RegExp(`${name} is damaged: \\d+ bytes where its headers need \\d+`),
  },
  {
    name: 'a module for another architecture',
    file: `${native.modules[0]}.node`,
    damage: (file) => {
      const bytes = fs.readFileSync(file);
      if (process.platform === 'win32') bytes.writeUInt16LE(otherArch.pe, bytes.readUInt32LE(0x3c) + 4);
      else bytes.writeUInt16LE(otherArch.elf, 18);
      fs.writeFileSync(file, bytes);
    },
    reason: (name) =>
      new RegExp(`${name} is built for another architecture \\((ELF|PE) machine \\w+\\), not ${process.arch}`),
  },
];

// Loads the package in a child, printing each warning's message as JSON.
function load(dir) {
  const script = `process.on('warning', (w) => console.log(JSON.stringify(w.message)));
    const pkg = require(process.argv[1]);
    console.log(JSON.stringify(typeof pkg.HotBridgeSession + ' ' + typeof pkg.HotBridgeWaiter));`;
  return spawnSync(process.execPath, ['--no-warnings', '-e', script, dir], { encoding: 'utf8' });
}

for (const { name, file, damage, reason } of DAMAGE) {
  test(`build folder with ${name}: one line says so, then the prebuilt binaries load`, (t) => {
    const dir = makePackage(t, true);
    damage(path.join(dir, BUILD, file));
    const result = load(dir);
    assert.equal(result.signal, null, result.stderr);
    assert.equal(result.status, 0, result.stderr);
    // A warning is emitted on the next tick, after the entry has returned.
    const lines = result.stdout
      .trim()
      .split('\n')
      .map((line) => JSON.parse(line));
    assert.deepEqual(lines.slice(0, 1), ['function function'], result.stdout);
    assert.equal(lines.length, 2, result.stdout);
    const warning = lines[1];
    assert.doesNotMatch(warning, /\n/);
    assert.match(warning, reason(file));
    assert.ok(warning.includes(`${path.join(dir, BUILD)}`), warning);
    assert.ok(
      warning.endsWith(`loading ${path.join(dir, PREBUILT, `${native.modules[0]}.node`)} (prebuilt) instead`),
      warning,
    );
  });

  test(`build folder with ${name} and no prebuilt binary: require throws that line`, (t) => {
    const dir = makePackage(t, false);
    damage(path.join(dir, BUILD, file));
    const result = load(dir);
    assert.equal(result.signal, null, result.stderr);
    assert.equal(result.status, 1, result.stderr);
    const line = result.stderr.split(/\r?\n/).find((text) => text.startsWith('Error: quorvelle-hot-bridge: '));
    assert.ok(line, result.stderr);
    assert.match(line, reason(file));
  });
}
