'use strict';
// The rule of our own in eslint.config.js: core modules by their node: names,
// assertions from node:assert/strict alone. Skips where ESLint is not
// installed (a lane that runs the suite without the devDependencies).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { root, skipUnless } = require('./support/helpers');

let Linter = null;
try {
  ({ Linter } = require(require.resolve('eslint', { paths: [root] })));
} catch {
  // not installed
}

test(
  'core modules need their node: names, and assertions the strict flavour',
  { skip: skipUnless(Linter, 'ESLint is not installed') },
  () => {
    const config = require(path.join(root, 'eslint.config.js'));
    const linter = new Linter({ configType: 'flat' });
    const findings = (code, filename) =>
      linter
        .verify(code, config, { filename: path.join(root, filename) })
        .filter((message) => message.ruleId === 'qhb/core-modules')
        .map((message) => message.message);
    const cases = [
      { code: "require('fs');", file: 'a.js', found: ["core module 'fs': name it 'node:fs'"] },
      {
        code: "require('fs/promises');",
        file: 'a.js',
        found: ["core module 'fs/promises': name it 'node:fs/promises'"],
      },
      { code: "require.resolve('os');", file: 'a.js', found: ["core module 'os': name it 'node:os'"] },
      { code: "require('node:fs');", file: 'a.js', found: [] },
      { code: "require('./fs'); require('eslint');", file: 'a.js', found: [] },
      {
        code: "require('node:assert');",
        file: 'a.js',
        found: ["'node:assert': use 'node:assert/strict', the one flavour of assertions here"],
      },
      { code: "require('assert');", file: 'a.js', found: ["core module 'assert': name it 'node:assert'"] },
      { code: "require('node:assert/strict');", file: 'a.js', found: [] },
      {
        code: "import path from 'path';\nexport { x } from 'util';\nawait import('child_process');",
        file: 'a.mjs',
        found: [
          "core module 'path': name it 'node:path'",
          "core module 'util': name it 'node:util'",
          "core module 'child_process': name it 'node:child_process'",
        ],
      },
    ];
    for (const { code, file, found } of cases) assert.deepEqual(findings(code, file), found, code);
  },
);
