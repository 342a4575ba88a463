'use strict';
// The package's install step: nothing to do when the prebuilt binaries for
// this platform load; otherwise a source build with cmake-js, after saying
// plainly what the machine lacks for it. A checkout of the repository (it has
// the test kit), `QHB_BUILD_FROM_SOURCE=1` and npm's `--build-from-source`
// always build from source. It runs the same when started by hand
// (`node lib/install.js`), which is what the loader's error names for
// installs whose scripts were not run.
//
// The build's npm packages (cmake-js, node-addon-api, node-api-headers) are
// optional peers, not dependencies: an install that takes the prebuilt
// binaries fetches none of them. A source build takes them from the project
// when it has them, else fetches them into build/tools first.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const native = require('./native');

const root = path.join(__dirname, '..');
const toolsDir = path.join(root, 'build', 'tools');
// The build's npm packages: the package's optional peers but the types.
const tools = Object.fromEntries(
  Object.entries(require('../package.json').peerDependencies).filter(([name]) => !name.startsWith('@types/')),
);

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

// The folder of each build tool that resolves from the package (the
// project's node_modules, or a checkout's) or from build/tools.
function findTools() {
  const found = {};
  for (const name of Object.keys(tools)) {
    try {
      found[name] = path.dirname(require.resolve(`${name}/package.json`, { paths: [root, toolsDir] }));
    } catch {
      // fetched below
    }
  }
  return found;
}

// npm as this node runs it: the npm beside node, else the one that runs this
// script, else npm on PATH.
function npmCommand() {
  const beside = [
    path.join(path.dirname(process.execPath), 'node_modules', 'npm', 'bin', 'npm-cli.js'),
    path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm', 'bin', 'npm-cli.js'),
    process.env.npm_execpath || '',
  ].find((file) => /npm-cli\.js$/.test(file) && fs.existsSync(file));
  if (beside) return { command: process.execPath, args: [beside], shell: false };
  return { command: 'npm', args: [], shell: process.platform === 'win32' };
}

// Only the registry, cache, proxy and TLS settings of an npm that runs this
// script reach the npm that fetches the tools: its global, prefix, omit or
// save settings are about the user's install, not this one.
const FETCH_SETTINGS =
  /^npm_config_(registry|cache|userconfig|globalconfig|(https?_|no)?proxy|noproxy|cafile|ca|cert|key|strict_ssl|offline|prefer_offline|prefer_online|fetch_\w+|@.*|\/\/.*)$/i;

// Fetches the build tools the package does not find into build/tools,
// with their install scripts off. Null when that worked, else why not.
function fetchTools(names) {
  fs.mkdirSync(toolsDir, { recursive: true });
  const dependencies = Object.fromEntries(names.map((name) => [name, tools[name]]));
  fs.writeFileSync(
    path.join(toolsDir, 'package.json'),
    `${JSON.stringify({ name: 'quorvelle-hot-bridge-build-tools', private: true, dependencies }, null, 2)}\n`,
  );
  const env = Object.fromEntries(
    Object.entries(process.env).filter(([key]) => !/^npm_/i.test(key) || FETCH_SETTINGS.test(key)),
  );
  const npm = npmCommand();
  const args = ['install', '--ignore-scripts', '--no-audit', '--no-fund', '--no-package-lock', '--loglevel=error'];
  const result = spawnSync(npm.command, [...npm.args, ...args], {
    cwd: toolsDir,
    env,
    stdio: ['ignore', 'ignore', 'inherit'],
    shell: npm.shell,
  });
  if (result.error) return `npm could not be run (${result.error.message})`;
  return result.status === 0 ? null : `npm install exited with ${result.status ?? result.signal}`;
}

function main() {
  const fromSource =
    /^(true|1)$/.test(process.env.npm_config_build_from_source || '') ||
    process.env.QHB_BUILD_FROM_SOURCE === '1' ||
    fs.existsSync(path.join(root, 'test', 'kit'));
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
  let found = findTools();
  const absent = Object.keys(tools).filter((name) => !found[name]);
  if (absent.length > 0) {
    say(`fetching what the build needs from npm into ${path.relative(root, toolsDir)}: ${absent.join(', ')}`);
    const failure = fetchTools(absent);
    found = findTools();
    const still = Object.keys(tools).filter((name) => !found[name]);
    if (failure || still.length > 0) {
      say(
        `${failure || `${still.join(', ')} not found after the fetch`}; add them to your project ` +
          `(npm install --save-dev ${Object.entries(tools)
            .map(([name, range]) => `"${name}@${range}"`)
            .join(' ')}) and run this step again`,
      );
      return 1;
    }
  }
  // With make (no ninja on PATH) cmake --build would run one job at a time.
  const jobs = String(os.availableParallelism ? os.availableParallelism() : os.cpus().length);
  const result = spawnSync(
    process.execPath,
    [path.join(found['cmake-js'], 'bin', 'cmake-js'), 'compile', '--parallel', jobs],
    {
      cwd: root,
      stdio: 'inherit',
      // CMake asks node where node-addon-api and node-api-headers are.
      env: {
        ...process.env,
        NODE_PATH: [path.join(toolsDir, 'node_modules'), process.env.NODE_PATH].filter(Boolean).join(path.delimiter),
      },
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
