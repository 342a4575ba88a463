'use strict';
// The doctor's JSON, read from stdin: every field there, the native modules
// loaded from `--from` (a kind of place) in the installed package.
//   npm exec -- quorvelle-hot-bridge doctor --json | node doctor.cjs --from prebuilt
const assert = require('node:assert/strict');
const path = require('node:path');

const from = process.argv[process.argv.indexOf('--from') + 1];
let text = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => (text += chunk));
process.stdin.on('end', () => {
  const report = JSON.parse(text);
  const dir = path.dirname(require.resolve('quorvelle-hot-bridge/package.json'));
  assert.deepStrictEqual(Object.keys(report), [
    'package',
    'node',
    'modules',
    'integrity',
    'platformLibrary',
    'otherCopies',
    'kernel',
    'rtt',
  ]);
  assert.strictEqual(report.package.folder, dir);
  for (const m of report.modules) {
    assert.strictEqual(m.loaded.kind, from, m.name);
    assert.ok(m.loaded.file.startsWith(dir + path.sep), m.loaded.file);
  }
  if (from === 'prebuilt') assert.strictEqual(report.integrity.ok, true, report.integrity.reason);
  assert.strictEqual(report.platformLibrary.besideModules, true, JSON.stringify(report.platformLibrary));
  assert.ok(Array.isArray(report.otherCopies));
  if (process.platform === 'linux') assert.strictEqual(report.kernel.memfdSealsEventfd.ok, true);
  for (const method of ['icmp', 'estats']) assert.strictEqual(typeof report.rtt[method].usable, 'boolean', method);
  assert.ok('lastError' in report.rtt.probe || 'error' in report.rtt.probe);
  console.log(
    `doctor.cjs: ${report.modules.map((m) => `${m.name} from ${m.loaded.kind}`).join(', ')}; icmp usable: ${report.rtt.icmp.usable}`,
  );
});
