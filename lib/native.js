'use strict';
// Finds and loads the package's native modules: a local source build if there
// is one that loads, else the prebuilt binary for this platform and
// architecture. A source build exists only where someone made it on purpose
// (a checkout, or an install with --build-from-source), so it wins over the
// binary that ships with the package.
const fs = require('fs');
const path = require('path');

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
// the modules, then the libraries they need beside them.
function nativeFiles(platform = process.platform) {
  return [...modules.map((name) => `${name}.node`), ...(libraries[platform] || [])];
}

const root = path.join(__dirname, '..');
const target = `${process.platform}-${process.arch}`;

const buildHint =
  'Build it from source with `npm rebuild quorvelle-hot-bridge --build-from-source` ' +
  '(needs CMake and a C++20 compiler; in a checkout of the repository: `npm run compile`).';

// Where a module is looked for, in order. The second is a checkout's build
// for one platform beside another's (the Windows build cross-compiled on
// Linux): made on purpose, it comes before prebuilt binaries an earlier
// prebuild may have left.
function candidates(name) {
  return [
    { kind: 'source build', file: path.join(root, 'build', 'Release', `${name}.node`) },
    { kind: `${target} build`, file: path.join(root, 'build', target, 'Release', `${name}.node`) },
    { kind: 'prebuilt', file: path.join(root, 'prebuilds', target, `${name}.node`) },
  ];
}

// Loads one file: { module } or { reason } telling why it could not be used.
function attempt(file) {
  if (!fs.existsSync(file)) return { reason: 'not found' };
  try {
    return { module: require(file) };
  } catch (error) {
    // Windows' own messages end their lines with \r\n.
    return { reason: String((error && error.message) || error).split(/\r?\n|\r/)[0], error };
  }
}

function load(name) {
  const tried = [];
  for (const candidate of candidates(name)) {
    const result = attempt(candidate.file);
    if (result.module) return result.module;
    tried.push({ ...candidate, ...result });
  }
  const lines = tried.map(({ kind, file, reason }) => `  ${file} (${kind}): ${reason}`);
  const cause = tried.map(({ error }) => error).filter(Boolean).pop();
  throw new Error(
    `quorvelle-hot-bridge: no ${name}.node loads on ${target}. Tried:\n${lines.join('\n')}\n${buildHint}`,
    cause ? { cause } : undefined,
  );
}

module.exports = { modules, libraries, nativeFiles, target, candidates, attempt, load };
