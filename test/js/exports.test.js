'use strict';
// What the native files of this build export and bind, checked as the
// prebuild checks the binaries it ships (scripts/elf-check.js on Linux,
// lib/pe_imports.js --check on Windows): every build, not only a
// prebuild, exports nothing of a module but Node-API's entry points.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, releaseDir, isLinux, isWindows, tempFolder, skipUnless } = require('./support/helpers');
const native = require('../../lib/native');

const checker = isWindows ? ['lib/pe_imports.js', '--check'] : ['scripts/elf-check.js'];
const readelf = isLinux && spawnSync('readelf', ['--version']).status === 0;
const skip = skipUnless(isWindows || readelf, 'needs readelf (binutils)');

function check(files) {
  return spawnSync(process.execPath, [path.join(root, checker[0]), ...checker.slice(1), ...files], {
    encoding: 'utf8',
  });
}

test("this build's native files pass the prebuild's check", { skip }, () => {
  const result = check(native.nativeFiles().map((file) => path.join(releaseDir, file)));
  assert.strictEqual(result.status, 0, result.stdout + result.stderr);
  assert.doesNotMatch(result.stdout, /FAULT/);
});

test('a module that exports more than the entry points fails the check, by name', { skip }, (t) => {
  // The platform library exports its C ABI: as a module it must fail.
  const library = native.libraries[process.platform][0];
  const fake = path.join(tempFolder(t, 'qhb-exports-'), 'fake.node');
  fs.copyFileSync(path.join(releaseDir, library), fake);
  const result = check([fake]);
  assert.strictEqual(result.status, 1, result.stdout + result.stderr);
  assert.match(result.stdout, /FAULT: exports [^\n]*\bqhb_[a-z_]+/);
});
