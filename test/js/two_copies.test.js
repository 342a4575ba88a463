'use strict';
// Two copies of the package in one process, as npm nests two versions: the
// second copy's modules bind to the platform library the first one loaded.
// The other copy here is a build of another version of that library (one
// that adds a function in a version node of its own, or an earlier one that
// lacks a function this package uses), with a module standing in for that
// copy's. In each order both work, or the copy that cannot is refused at
// require with one error naming both copies and what to do; the process
// never dies.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { isLinux, releaseDir, runChild, fixture } = require('./support/helpers');
const { PREBUILT, makePackageCopy, nativeFilesOf } = require('./support/package_copy');
const native = require('../../lib/native');

const child = fixture('two_copies_child.js');
const WATCHDOG_MS = 60000;
const LIBRARY = native.libraries[process.platform]?.[0];
const PACKAGE_EXPORTS = 16;
const ADDITION = 0x5eed;
// Windows' paths compare without case.
const fold = (text) => (process.platform === 'win32' ? text.toLowerCase() : text);

// The other copy: its own library, and its stand-in module under each
// module's name.
function otherCopy(t, version) {
  const dir = path.join(releaseDir, 'copies', version);
  const files = { [LIBRARY]: path.join(dir, LIBRARY) };
  for (const name of native.modules) files[`${name}.node`] = path.join(dir, 'quorvelle_hot_bridge.node');
  return makePackageCopy(t, `qhb-copy-${version}-`, { [PREBUILT]: files });
}

// The refusal of the copy that loads second, naming its module and the
// library of the copy that loaded first.
function refusal(refusedDir, firstDir) {
  const refused = path.join(refusedDir, PREBUILT, `${native.modules[0]}.node`);
  const library = path.join(firstDir, PREBUILT, LIBRARY);
  return { error: `quorvelle-hot-bridge: ${refused} cannot load beside another copy`, library };
}

const CASES = [
  // A later library has everything an earlier one has: an earlier copy's
  // modules work on it, a later copy's cannot on an earlier one.
  { other: 'later', first: 'package', outcome: { package: 'loads', other: 'refused' } },
  { other: 'later', first: 'other', outcome: { package: 'loads', other: 'loads' } },
  { other: 'earlier', first: 'package', outcome: { package: 'loads', other: 'loads' }, linuxOnly: true },
  { other: 'earlier', first: 'other', outcome: { package: 'refused', other: 'loads' }, linuxOnly: true },
  // A library whose code says another ABI number than its name: each of
  // this package's modules refuses it when it starts (the stand-in here
  // makes no check).
  { other: 'misnumbered', first: 'package', outcome: { package: 'loads', other: 'loads' } },
  {
    other: 'misnumbered',
    first: 'other',
    outcome: { package: 'refused', other: 'loads' },
    why: /has ABI \d+, not \d+ as its name says/,
  },
];

// What the stand-in module of each other copy reports, bound to its own
// library.
const STAND_IN = {
  later: { abi: native.platformAbi, addition: ADDITION },
  earlier: { abi: native.platformAbi, addition: 0 },
  misnumbered: { abi: native.platformAbi + 98, addition: 0 },
};

for (const { other, first, outcome, why, linuxOnly } of CASES) {
  const skip = linuxOnly && !isLinux ? 'a library lacking an export is built on Linux (its version map)' : false;
  const second = first === 'package' ? 'other' : 'package';
  const name = (which) => (which === 'package' ? 'this package' : `${other === 'earlier' ? 'an' : 'a'} ${other} copy`);
  test(
    `two copies: ${name(first)} first, then ${name(second)}: the second ${outcome[second] === 'loads' ? 'loads too' : 'is refused at require'}`,
    { skip },
    async (t) => {
      const packageDir = makePackageCopy(t, 'qhb-copy-package-', { [PREBUILT]: nativeFilesOf(releaseDir) });
      const otherDir = otherCopy(t, other);
      const result = await runChild(child, [first, second, packageDir, otherDir], WATCHDOG_MS);
      assert.equal(result.signal, null, result.stderr);
      assert.equal(result.code, 0, result.stderr);
      const lines = result.stdout.trim().split('\n');
      assert.equal(lines.pop(), 'lives', result.stdout);
      const said = Object.assign({}, ...lines.map((line) => JSON.parse(line)));
      const dirs = { package: packageDir, other: otherDir };
      for (const which of ['package', 'other']) {
        if (outcome[which] === 'refused') {
          const { error, library } = refusal(dirs[which], dirs[which === 'package' ? 'other' : 'package']);
          assert.ok(fold(said[which].error ?? '').startsWith(fold(error)), JSON.stringify(said[which]));
          assert.ok(fold(said[which].error).includes(fold(library)), said[which].error);
          assert.match(said[which].error, /Dedupe them \(npm dedupe\) or align their versions/);
          if (why) assert.match(said[which].error, why);
          assert.doesNotMatch(said[which].error, /\n/);
        } else if (which === 'package') {
          assert.deepEqual(said.package, { loaded: PACKAGE_EXPORTS });
        } else {
          // Loaded second, it is bound to this package's library.
          const abi = first === 'other' ? STAND_IN[other].abi : native.platformAbi;
          assert.deepEqual(said.other, { loaded: { ...STAND_IN[other], abi } });
        }
      }
    },
  );
}
