'use strict';
// The platform library's ABI number has one home, qhb_platform.h: the build
// names the library's file (and on Linux its soname and its version nodes)
// from it, the loader its list of files, and the library reports it at run
// time; all of them agree. The version map names every function the
// headers export, so none is exported outside a node.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, buildDir, releaseDir, kit, isLinux } = require('./support/helpers');
const native = require('../../lib/native');

const LIBRARY_DIR = path.join(root, 'src', 'platform', 'library');
const headerAbi = Number(
  /^#define QHB_PLATFORM_ABI (\d+)$/m.exec(fs.readFileSync(path.join(LIBRARY_DIR, 'qhb_platform.h'), 'utf8'))[1],
);
const NAMES = {
  linux: `libquorvelle_hot_bridge_platform.so.${headerAbi}`,
  win32: `quorvelle_hot_bridge_platform-${headerAbi}.dll`,
};

test("the ABI number of qhb_platform.h is the loader's, the built file's and the running library's", () => {
  assert.ok(Number.isInteger(headerAbi) && headerAbi > 0, String(headerAbi));
  assert.equal(native.platformAbi, headerAbi);
  assert.deepEqual(native.libraries, { linux: [NAMES.linux], win32: [NAMES.win32] });
  assert.ok(fs.existsSync(path.join(releaseDir, NAMES[process.platform])), `${NAMES[process.platform]} not built`);
  assert.equal(kit.platformAbi(), headerAbi);
});

const skip = isLinux ? false : 'sonames and symbol versions are ELF';
test(
  "Linux: the library's soname is its file name, and every export and every module's need is in a node of that ABI",
  { skip },
  () => {
    const library = path.join(releaseDir, NAMES.linux);
    const readelf = (...args) => execFileSync('readelf', ['-W', ...args], { encoding: 'utf8' });
    assert.match(
      readelf('-d', library),
      new RegExp(`\\(SONAME\\)\\s+Library soname: \\[${NAMES.linux.replace(/\./g, '\\.')}\\]`),
    );
    const exported = new Map();
    for (const line of readelf('--dyn-syms', library).split('\n')) {
      const match = /\sFUNC\s+GLOBAL\s+DEFAULT\s+\d+\s+(qhb_\w+)@@(\S+)$/.exec(line);
      if (match) exported.set(match[1], match[2]);
    }
    // What the headers declare for export.
    const declared = new Set();
    for (const header of fs.readdirSync(LIBRARY_DIR).filter((name) => name.endsWith('.h'))) {
      const text = fs.readFileSync(path.join(LIBRARY_DIR, header), 'utf8');
      for (const [, name] of text.matchAll(/^QHB_PLATFORM_API [^(]*?\b(qhb_\w+)\(/gm)) declared.add(name);
    }
    assert.deepEqual([...exported.keys()].sort(), [...declared].sort());
    for (const [name, version] of exported)
      assert.match(version, new RegExp(`^QHB_PLATFORM_${headerAbi}\\.\\d+$`), name);
    assert.match(
      fs.readFileSync(path.join(buildDir, 'qhb_platform.map'), 'utf8'),
      new RegExp(`^QHB_PLATFORM_${headerAbi}\\.0 \\{`, 'm'),
    );
    for (const name of native.modules) {
      const needs = readelf('-V', path.join(releaseDir, `${name}.node`));
      const ours = [...needs.matchAll(/Name: (QHB_PLATFORM_\S+)/g)].map(([, version]) => version);
      assert.ok(ours.length > 0, `${name} needs no version of the library`);
      for (const version of ours) assert.match(version, new RegExp(`^QHB_PLATFORM_${headerAbi}\\.\\d+$`), name);
    }
  },
);
