'use strict';
// What the installed package holds: the files a consumer needs and nothing of
// the repository's tests, benchmarks or tools.
//   node files.cjs MODULE...
const fs = require('fs');
const path = require('path');

const dir = path.dirname(require.resolve('quorvelle-hot-bridge/package.json'));
const ALLOWED = [
  /^(package\.json|README\.md|LICENSE|CMakeLists\.txt|cmake\/windows_node_api\.cmake)$/,
  /^index\.(js|mjs|d\.ts|d\.mts)$/,
  /^lib\/[a-z0-9_]+\.js$/,
  /^prebuilds\/(linux|win32)-x64\/[a-z0-9_]+\.node$/,
  // The platform library beside the modules (lib/native.js names it).
  /^prebuilds\/linux-x64\/lib[a-z0-9_]+\.so\.[0-9]+$/,
  /^prebuilds\/win32-x64\/[a-z0-9_]+-[0-9]+\.dll$/,
  /^src\/[a-z0-9_/]+\.(h|cpp)$/,
  // The C peer library and the examples, for peer authors; the import check
  // that a Windows source build runs after linking.
  /^peer\/[a-z0-9_]+\.(h|c)$/,
  /^examples\/[a-z0-9_/]+\.(js|c|md)$/i,
  /^scripts\/pe-imports\.js$/,
];
const FORBIDDEN = /(^|\/)(test|tests|bench|tools|kit|docs|\.ci)(\/|$)|test_kit|_test\./;

function list(at) {
  return fs.readdirSync(path.join(dir, at), { withFileTypes: true }).flatMap((entry) => {
    const file = at ? `${at}/${entry.name}` : entry.name;
    return entry.isDirectory() ? list(file) : [file];
  });
}

const files = list('');
const bad = files.filter((file) => FORBIDDEN.test(file) || !ALLOWED.some((pattern) => pattern.test(file)));
const native = require(path.join(dir, 'lib', 'native.js'));
const missing = process.argv
  .slice(2)
  .flatMap((name) => ['linux-x64', 'win32-x64'].map((target) => `prebuilds/${target}/${name}.node`))
  .concat(['linux', 'win32'].flatMap((platform) => native.libraries[platform].map((file) => `prebuilds/${platform}-x64/${file}`)))
  .concat(['index.js', 'index.mjs', 'index.d.ts', 'index.d.mts', 'LICENSE', 'README.md'])
  .filter((file) => !files.includes(file));
if (bad.length || missing.length) {
  console.error(`files.cjs: not for a consumer: ${bad.join(', ') || 'none'}; missing: ${missing.join(', ') || 'none'}`);
  process.exit(1);
}
console.log(`files.cjs: ${files.length} files, none of them a test, bench or tool file`);
