'use strict';
// Finds and loads the package's native modules: a local source build if there
// is one that loads, else the prebuilt binary for this platform and
// architecture. A source build exists only where someone made it on purpose
// (a checkout, or an install with --build-from-source), so it wins over the
// binary that ships with the package.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

// Every native module of the package, by file name without ".node". The
// loader, the install script, the prebuild script and the packaging checks
// all take the list from here.
const modules = ['quorvelle_hot_bridge', 'quorvelle_hot_bridge_extras'];

// The platform library every module links, by platform: the one copy of the
// process-wide platform state (src/platform/shared/), shipped beside the
// modules, where each finds it (Linux: RUNPATH $ORIGIN; Windows: the folder
// of the module being loaded). Its ABI number is part of the name.
const libraries = {
  linux: ['libquorvelle_hot_bridge_platform.so.1'],
  win32: ['quorvelle_hot_bridge_platform-1.dll'],
};

// Every native file the package ships for a platform ('linux', 'win32'):
// the modules, then the libraries they need beside them. The prebuild checks
// and records each of them, and the loader checks them all before it loads
// any.
function nativeFiles(platform = process.platform) {
  return [...modules.map((name) => `${name}.node`), ...(libraries[platform] || [])];
}

// The prebuild's record of the files of a prebuilt folder: size and SHA-256
// of each. A file cut short (a disk that filled during the install) would
// end the process with SIGBUS once mapped, so it is checked before loading.
const RECORD = 'integrity.json';

const root = path.join(__dirname, '..');
const target = `${process.platform}-${process.arch}`;

// The one command that builds the modules from source, wherever the package
// is: a checkout or an installed package, with install scripts run or not.
const buildHint =
  `Build them from source with \`node "${path.join(root, 'lib', 'install.js')}"\`` +
  ' (needs CMake 3.18 or later and a C++20 compiler).';

// A build folder of the package: `dir` (relative to the package, or
// absolute) if given, else cmake-js's build/. The checkout's tests, benchmarks
// and lanes pass QHB_BUILD_DIR, which names the sanitizer lane's build/asan or
// the Windows lane's build/win32-x64.
function buildDir(dir) {
  return path.resolve(root, dir || 'build');
}

// Where a build in that folder puts the native files and the programs.
function releaseDir(dir) {
  return path.join(buildDir(dir), 'Release');
}

// The folders of the package's own builds, in the order they are taken:
// cmake-js's, then a build for this platform beside another's (the Windows
// build cross-compiled on Linux). Made on purpose, both come before prebuilt
// binaries an earlier prebuild may have left.
function buildFolders() {
  return [
    { kind: 'source build', dir: releaseDir() },
    { kind: `${target} build`, dir: releaseDir(path.join('build', target)) },
  ];
}

// Where a module is looked for, in order.
function candidates(name) {
  return [
    ...buildFolders().map(({ kind, dir }) => ({ kind, file: path.join(dir, `${name}.node`) })),
    { kind: 'prebuilt', file: path.join(root, 'prebuilds', target, `${name}.node`) },
  ];
}

function digest(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

// Writes the record of the prebuilt folder `dir` for `platform`.
function writeRecord(dir, platform) {
  const record = {};
  for (const name of nativeFiles(platform)) {
    const bytes = fs.readFileSync(path.join(dir, name));
    record[name] = { size: bytes.length, sha256: digest(bytes) };
  }
  fs.writeFileSync(path.join(dir, RECORD), `${JSON.stringify(record, null, 2)}\n`);
}

// Why the files of the prebuilt folder `dir` are not the ones the prebuild
// made, in one line naming the file (all of them are checked, since a module
// loads the others); null when every one matches its record.
const checkedFolders = new Map();
function damage(dir) {
  if (checkedFolders.has(dir)) return checkedFolders.get(dir);
  let reason = null;
  let record;
  try {
    record = JSON.parse(fs.readFileSync(path.join(dir, RECORD), 'utf8'));
  } catch (error) {
    reason = `${RECORD} cannot be read (${error.code || error.message}), so no file there is loaded`;
  }
  for (const name of record ? nativeFiles() : []) {
    const expected = record[name];
    let bytes;
    try {
      bytes = fs.readFileSync(path.join(dir, name));
    } catch (error) {
      reason = `${name} cannot be read (${error.code || error.message})`;
    }
    if (!reason && !expected) reason = `${name} is not in ${RECORD}`;
    else if (!reason && bytes.length !== expected.size) {
      reason = `${name} is damaged: ${bytes.length} bytes where the prebuild made ${expected.size}`;
    } else if (!reason && digest(bytes) !== expected.sha256) {
      reason = `${name} is damaged: its SHA-256 is not the one the prebuild recorded`;
    }
    if (reason) break;
  }
  checkedFolders.set(dir, reason);
  return reason;
}

// Loads one candidate: { module } or { reason } telling why it could not be
// used, in one line. Prebuilt files are checked against their record first.
function attempt({ kind, file }) {
  if (!fs.existsSync(file)) return { reason: 'not found' };
  if (kind === 'prebuilt') {
    const reason = damage(path.dirname(file));
    if (reason) return { reason, damaged: true };
  }
  try {
    return { module: require(file) };
  } catch (error) {
    // Windows' own messages end their lines with \r\n.
    return { reason: String((error && error.message) || error).split(/\r?\n|\r/)[0], error };
  }
}

// The module `name`, or an error of one line: each file that exists and why
// it did not load, the places where there was none, and the build command.
function load(name) {
  const tried = [];
  for (const candidate of candidates(name)) {
    const result = attempt(candidate);
    if (result.module) return result.module;
    tried.push({ ...candidate, ...result });
  }
  const absent = tried.filter(({ reason }) => reason === 'not found');
  const parts = tried
    .filter((entry) => !absent.includes(entry))
    .map(({ kind, file, reason }) => `${file} (${kind}): ${reason}`);
  if (absent.length > 0) parts.push(`not found: ${absent.map(({ kind, file }) => `${file} (${kind})`).join(', ')}`);
  const cause = tried
    .map(({ error }) => error)
    .filter(Boolean)
    .pop();
  throw new Error(
    `quorvelle-hot-bridge: no ${name}.node loads on ${target}: ${parts.join('; ')}. ${buildHint}`,
    cause ? { cause } : undefined,
  );
}

module.exports = {
  modules,
  libraries,
  nativeFiles,
  RECORD,
  target,
  buildDir,
  releaseDir,
  buildFolders,
  candidates,
  writeRecord,
  damage,
  attempt,
  load,
};
