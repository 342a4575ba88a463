'use strict';
// On Windows the add-on takes Node-API from whichever module of the process
// exports it: a delay-load hook answers the imports' library name, node.exe,
// with libnode.dll if the process has loaded one, else with the host's own
// executable. The kit is linked with the same hook, so it can ask it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { kit, releaseDir, isWindows, skipUnless, fixture } = require('./support/helpers');

const windowsOnly = { skip: skipUnless(isWindows, 'the delay-load binding exists only on Windows') };
const DLI_START_PROCESSING = 0;

test('a request for node.exe, in any case, is answered with the host executable', windowsOnly, () => {
  const host = kit.moduleHandle(null);
  assert.strictEqual(kit.moduleHandle('libnode.dll'), null, 'this host embeds no libnode.dll');
  for (const name of ['node.exe', 'NODE.EXE', 'Node.Exe']) assert.strictEqual(kit.delayLoadAnswer(name), host, name);
});

test('other libraries and other notifications fall through to the normal search', windowsOnly, () => {
  for (const name of ['kernel32.dll', 'node.dll', 'node.exe.dll', 'libnode.dll', '']) {
    assert.strictEqual(kit.delayLoadAnswer(name), null, name);
  }
  assert.strictEqual(kit.delayLoadAnswer('node.exe', DLI_START_PROCESSING), null);
});

test('with a libnode.dll loaded, node.exe is answered with libnode.dll', windowsOnly, (t) => {
  // In a child: a module named libnode.dll there would mislead every later
  // binding. Any DLL serves as one; a copy of the kit is at hand.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qhb-libnode-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const fake = path.join(dir, 'libnode.dll');
  fs.copyFileSync(path.join(releaseDir, 'qhb_test_kit.node'), fake);
  // The answer carries a reference of its own: after one FreeLibrary (the
  // delay-load helper's, of an answer it does not keep) the module is still
  // loaded, and only the loader's own FreeLibrary unloads it.
  const result = spawnSync(
    process.execPath,
    [fixture('delay_load_child.js'), path.join(releaseDir, 'qhb_test_kit.node'), fake],
    { encoding: 'utf8', timeout: 60000 },
  );
  assert.strictEqual(result.status, 0, result.stderr);
  const seen = JSON.parse(result.stdout);
  assert.strictEqual(seen.byName, seen.loaded);
  assert.strictEqual(seen.answer, seen.loaded);
  assert.notStrictEqual(seen.answer, seen.host);
  assert.strictEqual(seen.afterAnswerFreed, seen.loaded, 'the answer took a reference of its own');
  assert.strictEqual(seen.afterBothFreed, 'null', 'the loader keeps count of references');
});
