'use strict';
// A copy of the package's entry in a fresh folder, with native files placed
// where the loader looks for them, as a user's install or build leaves them.
const fs = require('node:fs');
const path = require('node:path');
const { root, tempFolder } = require('./helpers');
const native = require('../../../lib/native');

// What the entry needs of the package to find and load its modules.
const ENTRY = [
  'package.json',
  'index.js',
  'lib/native.js',
  'lib/layout.js',
  'lib/spawn_peer.js',
  'lib/errors.js',
  'lib/slots.js',
  'lib/codes.js',
];
const BUILD = path.join('build', 'Release');
const PREBUILT = path.join('prebuilds', native.target);

// `folders` maps a folder of the copy (BUILD, PREBUILT) to the native files
// to put there: { name: source file } for each of native.nativeFiles(). A
// prebuilt folder gets its record, written as the prebuild writes it.
function makePackageCopy(t, prefix, folders) {
  const dir = tempFolder(t, prefix);
  for (const file of ENTRY) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(dir, file));
  }
  for (const [folder, files] of Object.entries(folders)) {
    fs.mkdirSync(path.join(dir, folder), { recursive: true });
    for (const [name, source] of Object.entries(files)) fs.copyFileSync(source, path.join(dir, folder, name));
    if (folder === PREBUILT) native.writeRecord(path.join(dir, folder), process.platform);
  }
  return dir;
}

// This build's native files, by name, from `dir`.
function nativeFilesOf(dir) {
  return Object.fromEntries(native.nativeFiles().map((name) => [name, path.join(dir, name)]));
}

module.exports = { BUILD, PREBUILT, makePackageCopy, nativeFilesOf };
