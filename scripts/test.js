'use strict';
// The whole suite: the checks of conventions (scripts/lint.js) and the native
// unit tests (CTest) on Linux, then the JavaScript tests with node's test
// runner. QHB_BUILD_DIR selects another build (the sanitizer lane uses
// build/asan, the Windows lane its cross build build/win32-x64); the default
// is cmake-js's build folder, where `npm install` builds on every platform.
// Without the native tests built it says so, and fails where CI is set; lanes
// that run only the JavaScript suite set QHB_SKIP_CTEST, which leaves out the
// checks of conventions too.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const native = require('../lib/native');

const root = path.join(__dirname, '..');
const buildDir = native.buildDir(process.env.QHB_BUILD_DIR);

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { stdio: 'inherit', cwd: root, ...options });
  if (result.error) throw result.error;
  return result.status === null ? 1 : result.status;
}

let failed = 0;
if (!process.env.QHB_SKIP_CTEST && process.platform !== 'win32') {
  failed |= run(process.execPath, [path.join('scripts', 'lint.js')]);
  if (fs.existsSync(path.join(buildDir, 'CTestTestfile.cmake'))) {
    failed |= run('ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', '4']);
  } else if (process.env.CI) {
    // CI must run them: a missing GoogleTest is a broken lane, not a skip.
    console.log(`# native unit tests not built in ${buildDir} (GoogleTest missing?): failing, since CI is set`);
    failed = 1;
  } else {
    console.log(`# native unit tests skipped: not built in ${buildDir} (GoogleTest missing?)`);
  }
}

const testDir = path.join(root, 'test', 'js');
const files = fs
  .readdirSync(testDir)
  .filter((name) => name.endsWith('.test.js'))
  .sort()
  .map((name) => path.join('test', 'js', name));
// The bench's smoke run loads the machine with processes and sockets of its
// own, so it runs after the other files rather than beside them.
const alone = files.filter((file) => path.basename(file).startsWith('bench_'));
let groups = 0;
for (const group of [files.filter((file) => !alone.includes(file)), alone]) {
  if (group.length === 0) continue;
  groups += 1;
  failed |= run(process.execPath, ['--expose-gc', '--test', ...group], {
    env: { ...process.env, QHB_BUILD_DIR: buildDir },
  });
}
// The Windows lane counts the runner's summaries against this line.
console.log(`# test groups run: ${groups}`);
process.exit(failed ? 1 : 0);
