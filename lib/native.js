'use strict';
// Finds and loads the package's native modules: a local source build if there
// is one that loads, else the prebuilt binary for this platform and
// architecture. A source build exists only where someone made it on purpose
// (a checkout, or an install with --build-from-source), so it wins over the
// binary that ships with the package.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { codes, withCode } = require('./errors');

// Every native module of the package, by file name without ".node". The
// loader, the install script, the prebuild script and the packaging checks
// all take the list from here.
const modules = ['quorvelle_hot_bridge', 'quorvelle_hot_bridge_extras'];

// The platform library's ABI number: QHB_PLATFORM_ABI of
// src/platform/library/qhb_platform.h, whence the build names the library;
// test/js/platform_abi.test.js checks that the two agree with the built file
// and the running library. Kept here so that the entry needs no source file.
const platformAbi = 1;

// The platform library every module links, by platform: the one copy of the
// process-wide platform state (src/platform/library/), shipped beside the
// modules, where each finds it (Linux: RUNPATH $ORIGIN; Windows: the folder
// of the module being loaded). Its ABI number is part of the name.
const libraries = {
  linux: [`libquorvelle_hot_bridge_platform.so.${platformAbi}`],
  win32: [`quorvelle_hot_bridge_platform-${platformAbi}.dll`],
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

// The machine numbers of ELF (e_machine) and PE (Machine) for each
// architecture a package is built for.
const MACHINES = { x64: { elf: 62, pe: 0x8664 }, arm64: { elf: 183, pe: 0xaa64 } };

// What a native file's own headers say is wrong with it, in one line, or
// null: a file cut short (the system maps what the headers name, and a page
// past the end of the file ends the process with SIGBUS at the first touch,
// before dlopen can refuse anything) or one for another architecture. Files
// that are neither ELF nor PE are left to the system, which refuses them
// cleanly. Only 64-bit little-endian files are read, the only kind built.
function headerDamage(name, bytes) {
  const arch = MACHINES[process.arch];
  const size = bytes.length;
  const short = (needed) => `${name} is damaged: ${size} bytes where its headers need ${needed}`;
  const other = (kind, machine) =>
    `${name} is built for another architecture (${kind} machine ${machine}), not ${process.arch}`;
  let needed = 0;
  const need = (offset, length) => {
    needed = Math.max(needed, offset + length);
    return offset + length <= size;
  };
  if (size >= 4 && bytes.readUInt32BE(0) === 0x7f454c46) {
    if (!need(0, 64)) return short(needed);
    if (bytes[4] !== 2 || bytes[5] !== 1) return other('ELF', `class ${bytes[4]}, data ${bytes[5]}`);
    const machine = bytes.readUInt16LE(18);
    if (arch && machine !== arch.elf) return other('ELF', machine);
    const phoff = Number(bytes.readBigUInt64LE(32));
    const shoff = Number(bytes.readBigUInt64LE(40));
    const [phentsize, phnum, shentsize, shnum] = [54, 56, 58, 60].map((at) => bytes.readUInt16LE(at));
    if (!need(phoff, phentsize * phnum)) return short(needed);
    for (let i = 0; i < phnum; i++) {
      const at = phoff + i * phentsize;
      const PT_LOAD = 1;
      if (bytes.readUInt32LE(at) === PT_LOAD)
        need(Number(bytes.readBigUInt64LE(at + 8)), Number(bytes.readBigUInt64LE(at + 32)));
    }
    need(shoff, shentsize * shnum);
    return needed > size ? short(needed) : null;
  }
  if (size >= 2 && bytes.readUInt16LE(0) === 0x5a4d) {
    if (!need(0, 0x40)) return short(needed);
    const pe = bytes.readUInt32LE(0x3c);
    if (!need(pe, 24)) return short(needed);
    if (bytes.readUInt32LE(pe) !== 0x00004550) return null;
    const machine = bytes.readUInt16LE(pe + 4);
    if (arch && machine !== arch.pe) return other('PE', `0x${machine.toString(16)}`);
    const sections = bytes.readUInt16LE(pe + 6);
    const table = pe + 24 + bytes.readUInt16LE(pe + 20);
    if (!need(table, sections * 40)) return short(needed);
    for (let i = 0; i < sections; i++) {
      const at = table + i * 40;
      need(bytes.readUInt32LE(at + 20), bytes.readUInt32LE(at + 16));
    }
    return needed > size ? short(needed) : null;
  }
  return null;
}

// Why the native files of the build folder `dir` cannot be loaded, by their
// headers, in one line; null when each that is there passes. All of them are
// checked before any is loaded, since a module loads the library beside it.
function buildDamage(dir) {
  if (checkedFolders.has(dir)) return checkedFolders.get(dir);
  let reason = null;
  for (const name of nativeFiles()) {
    let bytes;
    try {
      bytes = fs.readFileSync(path.join(dir, name));
    } catch (error) {
      if (error.code === 'ENOENT') continue;
      reason = `${name} cannot be read (${error.code || error.message})`;
    }
    reason ||= headerDamage(name, bytes);
    if (reason) break;
  }
  checkedFolders.set(dir, reason);
  return reason;
}

// Loads one candidate: { module } or { reason } telling why it could not be
// used, in one line. Prebuilt files are checked against their record first,
// a build's by their headers.
function attempt({ kind, file }) {
  if (!fs.existsSync(file)) return { reason: 'not found' };
  const reason = kind === 'prebuilt' ? damage(path.dirname(file)) : buildDamage(path.dirname(file));
  if (reason) return { reason, damaged: true };
  try {
    return { module: require(file) };
  } catch (error) {
    // Windows' own messages end their lines with \r\n.
    const reason = String((error && error.message) || error).split(/\r?\n|\r/)[0];
    return { reason, error, otherCopy: onTheLibrary(reason) ? anotherCopysLibrary(path.dirname(file)) : null };
  }
}

// Whether a module failed to load on the platform library: a symbol or a
// version of it missing (Linux), a missing import (Windows' error 127,
// ERROR_PROC_NOT_FOUND), or the module's own check at its start.
function onTheLibrary(reason) {
  return (
    /version `QHB_PLATFORM_|undefined symbol: qhb_|specified procedure could not be found/.test(reason) ||
    reason.startsWith('quorvelle-hot-bridge: ')
  );
}

// The platform library of another copy of the package, if one is loaded in
// the process: a library of our name from another folder than `dir`. A
// module binds to the library of its name already loaded (by soname on
// Linux, by name on Windows), so a module that fails to load beside it
// failed on it: a later copy's needs what an earlier copy's library lacks.
// Asked only once a load has failed (the report lists every loaded file).
function anotherCopysLibrary(dir) {
  const names = new Set((libraries[process.platform] || []).map((name) => name.toLowerCase()));
  let loaded = [];
  try {
    loaded = process.report.getReport().sharedObjects || [];
  } catch {
    return null;
  }
  const same = (a, b) => (process.platform === 'win32' ? a.toLowerCase() === b.toLowerCase() : a === b);
  // Windows lists \\?\ paths.
  const plain = (file) => file.replace(/^\\\\\?\\/, '');
  return (
    loaded.map(plain).find((file) => names.has(path.basename(file).toLowerCase()) && !same(path.dirname(file), dir)) ||
    null
  );
}

// The one error for a module refused beside another copy of the package.
function copyConflict(file, otherLibrary, reason, error) {
  // A module's own check at its start words its reason as a whole error.
  reason = reason.replace(/^quorvelle-hot-bridge: /, '');
  return new Error(
    `quorvelle-hot-bridge: ${file} cannot load beside another copy of the package in this process, whose ` +
      `platform library ${otherLibrary} it cannot use (${reason}). Dedupe them (npm dedupe) or align their ` +
      'versions, so that one copy is loaded.',
    { cause: error },
  );
}

// A build that is there and does not load, passed over for a later place,
// is said once per folder, in one line: whoever made it meant it to be used.
const warnedFolders = new Set();
function warnOfSkippedBuilds(tried, taken) {
  for (const { kind, file, reason } of tried) {
    const dir = path.dirname(file);
    if (reason === 'not found' || kind === 'prebuilt' || warnedFolders.has(dir)) continue;
    warnedFolders.add(dir);
    process.emitWarning(
      `quorvelle-hot-bridge: ${file} (${kind}): ${reason}; loading ${taken.file} (${taken.kind}) instead`,
    );
  }
}

// The module `name`, or an error of one line: each file that exists and why
// it did not load, the places where there was none, and the build command.
function load(name) {
  // Bundled, this file is no longer lib/native.js and the native files are
  // not where it looks.
  if (path.basename(__filename) !== 'native.js') {
    throw withCode(
      new Error(
        `quorvelle-hot-bridge: loaded from a bundle (${__filename}), which cannot hold its native modules: ` +
          'mark the package external (esbuild: --external:quorvelle-hot-bridge; webpack: externals) and ' +
          'install it beside the bundle (npm install quorvelle-hot-bridge).',
      ),
      codes.bundled,
    );
  }
  const tried = [];
  for (const candidate of candidates(name)) {
    const result = attempt(candidate);
    if (result.module) {
      warnOfSkippedBuilds(tried, candidate);
      return result.module;
    }
    // Every other place would bind to the same library.
    if (result.otherCopy) throw copyConflict(candidate.file, result.otherCopy, result.reason, result.error);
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
  // A damaged prebuilt file is mended by installing the package again.
  const hint = tried.some(({ damaged }) => damaged)
    ? `Reinstall the package (npm install quorvelle-hot-bridge), or ${buildHint[0].toLowerCase()}${buildHint.slice(1)}`
    : buildHint;
  throw withCode(
    new Error(
      `quorvelle-hot-bridge: no ${name}.node loads on ${target}: ${parts.join('; ')}. ${hint}`,
      cause ? { cause } : undefined,
    ),
    codes.noBinary,
  );
}

module.exports = {
  modules,
  platformAbi,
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
