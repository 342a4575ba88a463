'use strict';
// The commands README.md and the examples' READMEs tell a user to run, run
// as they stand there: each block is taken from the Markdown, never copied.
// A marker on the line before a block says what to do with it:
//
//   <!-- doc-test: file NAME... -->     the block is saved as each NAME in
//                                        the file's project (below)
//   <!-- doc-test: run [linux|win32] [in project][, prints TEXT] -->
//                                        the block runs with sh (in the
//                                        package's folder, or in the
//                                        project); it must exit with 0 and
//                                        print TEXT. A file saved under more
//                                        than one name runs again under each
//                                        other name, the block's first NAME
//                                        replaced.
//   <!-- doc-test: not run (REASON) -->  a command this test cannot run
//
// Every shell block must carry one; code blocks without a marker are
// excerpts. A file's project is a fresh folder whose
// node_modules/quorvelle-hot-bridge holds the package's files and the
// native modules of the build under test. Under Wine, where no sh runs, a
// block whose lines are all `node ...` commands (or the compile of the
// project's C file, see windowsSteps) runs them with this node.exe; other
// blocks skip and say why.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { root, releaseDir, isWindows, isWine, spawnChild, childOutcome, tempFolder } = require('./support/helpers');
const native = require('../../lib/native');

const WATCHDOG_MS = 120000;
const { all } = require('./support/doc_blocks');

test('every shell block of the documentation is run here or says why not', () => {
  for (const block of all) {
    if (block.marker)
      assert.ok(
        block.file || block.notRun || block.run,
        `${block.document}:${block.line}: unknown marker "${block.marker}"`,
      );
    else
      assert.notStrictEqual(block.lang, 'sh', `${block.document}:${block.line}: a shell block with no doc-test marker`);
    if (block.run) assert.strictEqual(block.lang, 'sh', `${block.document}:${block.line}: only shell blocks run`);
  }
  assert.ok(
    all.some((block) => block.run),
    'no block to run',
  );
});

// The package as a project installs it, with this build's native files
// where the loader takes a source build from.
const PACKAGE_FILES = ['package.json', 'index.js', 'index.mjs', 'lib', 'bin', 'peer', 'examples'];
function makeProject(t, document) {
  const dir = tempFolder(t, 'qhb-docs-');
  fs.writeFileSync(path.join(dir, 'package.json'), '{ "name": "qhb-docs", "version": "1.0.0", "private": true }\n');
  const pkg = path.join(dir, 'node_modules', 'quorvelle-hot-bridge');
  for (const entry of PACKAGE_FILES) fs.cpSync(path.join(root, entry), path.join(pkg, entry), { recursive: true });
  // The package's commands, linked as npm links them (npx finds them there).
  if (!isWindows) {
    const bins = path.join(dir, 'node_modules', '.bin');
    fs.mkdirSync(bins);
    for (const [name, file] of Object.entries(require('../../package.json').bin)) {
      fs.symlinkSync(path.join('..', 'quorvelle-hot-bridge', file), path.join(bins, name));
    }
  }
  // Where the loader looks first: a source build's folder.
  const built = path.dirname(native.candidates(native.modules[0])[0].file);
  const builtModules = path.join(pkg, path.relative(root, built));
  fs.mkdirSync(builtModules, { recursive: true });
  for (const file of native.nativeFiles()) fs.copyFileSync(path.join(releaseDir, file), path.join(builtModules, file));
  for (const block of all.filter((b) => b.document === document && b.file)) {
    for (const name of block.file) fs.writeFileSync(path.join(dir, name), block.text);
  }
  return dir;
}

// Under Wine, the shell block's lines as steps: `node ...` runs with this
// node.exe, and `cc ... -o NAME` (the compile of the project's C file) takes
// NAME.exe, which the Windows lane cross-builds from the same block into
// Release/docs; null when a line is neither.
const crossBuilt = path.join(releaseDir, 'docs');
function windowsSteps(text) {
  const lines = text
    .split('\n')
    .map((line) => line.replace(/\s+#.*$/, '').trim())
    .filter(Boolean);
  const steps = lines.map((line) => {
    const words = line.split(/\s+/);
    if (words[0] === 'node') return { node: words.slice(1) };
    const output = words.indexOf('-o');
    if (words[0] === 'cc' && output > 0) return { peer: `${words[output + 1]}.exe` };
    return null;
  });
  return steps.every(Boolean) ? steps : null;
}

async function runBlock(text, cwd) {
  const nodeDir = path.dirname(process.execPath);
  if (!isWindows) {
    const env = { ...process.env, PATH: `${nodeDir}${path.delimiter}${process.env.PATH}` };
    const child = spawnChild('sh', ['-e', '-c', text], { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
    return childOutcome(child, WATCHDOG_MS, text.trim());
  }
  let output = { code: 0, stdout: '', stderr: '' };
  for (const step of windowsSteps(text)) {
    if (step.peer) {
      fs.copyFileSync(path.join(crossBuilt, step.peer), path.join(cwd, step.peer));
      continue;
    }
    const child = spawnChild(process.execPath, step.node, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    const outcome = await childOutcome(child, WATCHDOG_MS, `node ${step.node.join(' ')}`);
    output = { code: outcome.code, stdout: output.stdout + outcome.stdout, stderr: output.stderr + outcome.stderr };
    if (outcome.code !== 0) break;
  }
  return output;
}

// The programs a shell block starts that are not on PATH (node is this one).
function missingPrograms(text) {
  const programs = text
    .split('\n')
    .map((line) => line.trim().split(/\s+/)[0])
    .filter((word) => word && word !== 'cd' && word !== 'node' && !word.includes('/'));
  const dirs = (process.env.PATH || '').split(path.delimiter).filter(Boolean);
  return [...new Set(programs)].filter((program) => !dirs.some((dir) => fs.existsSync(path.join(dir, program))));
}

function skipReason(block) {
  if (block.platform && block.platform !== process.platform) return `a ${block.platform} command`;
  const absent = isWindows ? [] : missingPrograms(block.text);
  if (absent.length > 0) return `needs ${absent.join(' and ')}, which this machine lacks`;
  if (process.env.LD_PRELOAD && /(^|\s)(cc|npm)\s/m.test(block.text)) {
    return 'builds C code, and a compiler under the preloaded sanitizer runtime crashes; npm test runs it';
  }
  if (process.env.QHB_TSAN) return 'the shell under the preloaded ThreadSanitizer runtime crashes; npm test runs it';
  if (!isWindows) return false;
  const steps = windowsSteps(block.text);
  if (!steps) return `needs a POSIX shell${isWine ? ' (under Wine only node runs)' : ''}`;
  const missing = steps.find((step) => step.peer && !fs.existsSync(path.join(crossBuilt, step.peer)));
  return missing
    ? `${path.join(crossBuilt, missing.peer)} is not built (scripts/windows-lane.sh build makes it)`
    : false;
}

for (const block of all.filter((b) => b.run)) {
  const title = `${block.document}:${block.line}: ${block.text.trim().split('\n').join('; ')}`;
  test(title, { skip: skipReason(block) }, async (t) => {
    const cwd = block.inProject ? makeProject(t, block.document) : root;
    const files = all.filter((b) => b.document === block.document && b.file && b.file.length > 1);
    const variants = [block.text];
    for (const {
      file: [first, ...others],
    } of files) {
      if (block.text.includes(first)) for (const other of others) variants.push(block.text.split(first).join(other));
    }
    for (const text of variants) {
      const { code, stdout, stderr } = await runBlock(text, cwd);
      assert.strictEqual(code, 0, `${text}\n${stdout}${stderr}`);
      if (block.prints)
        assert.ok(
          (stdout + stderr).includes(block.prints),
          `${text} printed no "${block.prints}":\n${stdout}${stderr}`,
        );
    }
  });
}
