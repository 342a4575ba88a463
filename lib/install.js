'use strict';
// The package's install step: nothing to do when the prebuilt binaries for
// this platform load; otherwise a source build with cmake-js, after saying
// plainly what the machine lacks for it. A checkout of the repository (it has
// the test kit) and `--build-from-source` always build from source. It runs
// the same when started by hand (`node lib/install.js`), which is what the
// loader's error names for installs whose scripts were not run.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const native = require('./native');

const root = path.join(__dirname, '..');

function say(message) {
  console.error(`quorvelle-hot-bridge: ${message}`);
}

function onPath(command) {
  const extensions = process.platform === 'win32' ? ['.exe', '.cmd', '.bat', ''] : [''];
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    for (const extension of extensions) {
      const file = path.join(dir, command + extension);
      try {
        if (fs.statSync(file).isFile()) return file;
      } catch {
        // not in this folder
      }
    }
  }
  return null;
}

// What a source build needs and cannot find. On Windows cmake-js finds
// Visual Studio itself (or takes a generator such as "MinGW Makefiles").
function missingTools() {
  const missing = [];
  if (!onPath('cmake')) missing.push('cmake (3.18 or later) on PATH');
  if (process.platform !== 'win32') {
    const compilers = process.env.CXX ? [process.env.CXX.split(' ')[0]] : ['c++', 'g++', 'clang++'];
    if (!compilers.some((c) => (path.isAbsolute(c) ? fs.existsSync(c) : onPath(c)))) {
      missing.push(`a C++20 compiler (${compilers.join(', ')} not found)`);
    }
    if (!onPath('make') && !onPath('ninja')) missing.push('make or ninja');
  }
  return missing;
}

// Why the prebuilt binaries do not load, one line each; none when they do.
function prebuiltLoads() {
  const reasons = new Set();
  for (const name of native.modules) {
    const candidate = native.candidates(name).find((c) => c.kind === 'prebuilt');
    const result = native.attempt(candidate);
    const where = path.relative(root, result.damaged ? path.dirname(candidate.file) : candidate.file);
    if (!result.module) reasons.add(`${where}: ${result.reason}`);
  }
  return [...reasons];
}

function main() {
  const fromSource =
    /^(true|1)$/.test(process.env.npm_config_build_from_source || '') || fs.existsSync(path.join(root, 'test', 'kit'));
  let why = 'a source build was asked for';
  if (!fromSource) {
    const reasons = prebuiltLoads();
    if (reasons.length === 0) return 0;
    why = `no prebuilt binary loads on ${native.target} (${reasons.join('; ')})`;
  }
  const missing = missingTools();
  if (missing.length > 0) {
    say(
      `${why}, and building from source needs what this machine lacks: ${missing.join(', ')}. ` +
        'Install them (Debian or Ubuntu: apt-get install cmake g++ make; Windows: Visual Studio ' +
        'with "Desktop development with C++", or MSYS2 MinGW-w64 with cmake) and run ' +
        '`npm rebuild quorvelle-hot-bridge`.',
    );
    return 1;
  }
  if (!fromSource) say(`${why}; building from source with cmake-js`);
  // With make (no ninja on PATH) cmake --build would run one job at a time.
  const jobs = String(os.availableParallelism ? os.availableParallelism() : os.cpus().length);
  const result = spawnSync(
    process.execPath,
    [require.resolve('cmake-js/bin/cmake-js'), 'compile', '--parallel', jobs],
    {
      cwd: root,
      stdio: 'inherit',
    },
  );
  if (result.error) throw result.error;
  if (result.status !== 0) {
    say(
      `the source build failed (cmake-js compile exited with ${result.status ?? result.signal}); see its output above`,
    );
    return 1;
  }
  return 0;
}

process.exitCode = main();
