'use strict';
// The checks of conventions: ESLint, Prettier for JavaScript, TypeScript and
// JSON, clang-format for C and C++. `npm run lint` checks and fails on any
// finding; `npm run format` (--write) rewrites the files as the formatters
// would have them. A tool that is not installed is skipped with the reason,
// and fails the run where CI is set.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');

const root = path.join(__dirname, '..');
// The clang-format of Debian 12, by its versioned name: another version
// formats differently. QHB_CLANG_FORMAT names another binary.
const CLANG_FORMAT = process.env.QHB_CLANG_FORMAT || 'clang-format-14';
// The folders of C and C++ sources, and their file endings.
const NATIVE_FOLDERS = ['src', 'peer', 'tools', 'test', 'bench/native'];
const NATIVE_FILE = /\.(c|cc|cpp|h|hpp)$/;

const { values } = parseArgs({ options: { write: { type: 'boolean' } }, strict: true });

function run(command, args) {
  const result = spawnSync(command, args, { stdio: 'inherit', cwd: root });
  if (result.error) throw result.error;
  return result.status === 0;
}

// The script of an npm package's command, or null where it is not installed
// (an install without devDependencies).
function packageBin(name, file) {
  try {
    return path.join(path.dirname(require.resolve(`${name}/package.json`, { paths: [root] })), file);
  } catch {
    return null;
  }
}

function nativeSources() {
  return NATIVE_FOLDERS.flatMap((folder) =>
    fs
      .readdirSync(path.join(root, folder), { recursive: true })
      .filter((file) => NATIVE_FILE.test(file))
      .map((file) => path.join(folder, file)),
  ).sort();
}

const onPath = (command) => spawnSync(command, ['--version'], { stdio: 'ignore' }).status === 0;

const tools = [
  {
    name: 'ESLint',
    missing: () => !packageBin('eslint', 'bin/eslint.js') && 'the eslint package is not installed (npm install)',
    check: () => run(process.execPath, [packageBin('eslint', 'bin/eslint.js'), '--max-warnings', '0', '.']),
    write: () => true,
  },
  {
    name: 'Prettier',
    missing: () => !packageBin('prettier', 'bin/prettier.cjs') && 'the prettier package is not installed (npm install)',
    check: () =>
      run(process.execPath, [packageBin('prettier', 'bin/prettier.cjs'), '--check', '--log-level', 'warn', '.']),
    write: () =>
      run(process.execPath, [packageBin('prettier', 'bin/prettier.cjs'), '--write', '--log-level', 'warn', '.']),
  },
  {
    name: 'clang-format',
    missing: () => !onPath(CLANG_FORMAT) && `${CLANG_FORMAT} is not on PATH (apt-get install ${CLANG_FORMAT})`,
    check: () => run(CLANG_FORMAT, ['--dry-run', '--Werror', ...nativeSources()]),
    write: () => run(CLANG_FORMAT, ['-i', ...nativeSources()]),
  },
];

let failed = false;
for (const tool of tools) {
  const missing = tool.missing();
  if (missing) {
    console.log(`# ${tool.name} skipped: ${missing}${process.env.CI ? '; failing, since CI is set' : ''}`);
    if (process.env.CI) failed = true;
    continue;
  }
  const ok = values.write ? tool.write() : tool.check();
  if (!ok)
    console.log(
      `# ${tool.name}: findings above${values.write ? '' : ' (npm run format rewrites what the formatters find)'}`,
    );
  failed ||= !ok;
}
process.exit(failed ? 1 : 0);
