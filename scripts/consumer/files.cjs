'use strict';
// What the installed package holds: the files a consumer needs (each
// platform's prebuilt files that lib/native.js lists, with their integrity
// record) and nothing of the repository's tests, benchmarks or tools.
//   node files.cjs
const fs = require('node:fs');
const path = require('node:path');

const dir = path.dirname(require.resolve('quorvelle-hot-bridge/package.json'));
const native = require(path.join(dir, 'lib', 'native.js'));
const TARGETS = { 'linux-x64': 'linux', 'linux-arm64': 'linux', 'win32-x64': 'win32' };
const prebuilt = Object.entries(TARGETS).flatMap(([target, platform]) =>
  [...native.nativeFiles(platform), native.RECORD].map((file) => `prebuilds/${target}/${file}`),
);
const ALLOWED = [
  /^(package\.json|README\.md|LICENSE|CMakeLists\.txt|cmake\/windows_node_api\.cmake)$/,
  /^index\.(js|mjs|d\.ts|d\.mts)$/,
  /^lib\/[a-z0-9_]+\.js$/,
  (file) => prebuilt.includes(file),
  // The sources of a source build, with the platform library's version map.
  /^src\/[a-z0-9_/]+\.(h|cpp|map\.in)$/,
  // The C peer library and the examples, for peer authors; the import check
  // that a Windows source build runs after linking and the demo of `npm start`
  // (in lib/); the doctor command (bin/); the documentation the README links,
  // and the protocol notes' reference peer in Python.
  /^peer\/[a-z0-9_]+\.(h|c)$/,
  /^examples\/[a-z0-9_/]+\.(js|c|md)$/i,
  /^bin\/[a-z0-9_-]+\.js$/,
  /^docs\/[a-z0-9_-]+\.md$/,
  /^docs\/reference_peer\.py$/,
];
const FORBIDDEN = /(^|\/)(test|tests|bench|tools|kit|\.ci)(\/|$)|test_kit|_test\./;

function list(at) {
  return fs.readdirSync(path.join(dir, at), { withFileTypes: true }).flatMap((entry) => {
    const file = at ? `${at}/${entry.name}` : entry.name;
    return entry.isDirectory() ? list(file) : [file];
  });
}

const files = list('');
const allowed = (file) => ALLOWED.some((rule) => (typeof rule === 'function' ? rule(file) : rule.test(file)));
const bad = files.filter((file) => FORBIDDEN.test(file) || !allowed(file));
const missing = prebuilt
  .concat(['index.js', 'index.mjs', 'index.d.ts', 'index.d.mts', 'LICENSE', 'README.md', 'docs/protocol.md'])
  .filter((file) => !files.includes(file));
if (bad.length || missing.length) {
  console.error(`files.cjs: not for a consumer: ${bad.join(', ') || 'none'}; missing: ${missing.join(', ') || 'none'}`);
  process.exit(1);
}
console.log(`files.cjs: ${files.length} files, none of them a test, bench or tool file`);
