'use strict';
// The fenced blocks of the documentation and their doc-test markers (see
// docs.test.js). Also a command for the Windows lane, which cross-builds
// the C files of those blocks, since no compiler runs under Wine:
//   node test/js/support/doc_blocks.js --c-files DIR    writes each C file block to DIR
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');

const root = path.join(__dirname, '..', '..', '..');
const DOCUMENTS = ['README.md', 'examples/README.md', 'examples/windows_duplicate/README.md'];
const MARKER = /^<!-- doc-test: (.*) -->$/;

// The fenced blocks of a Markdown file, each with its marker (or null) and
// line number.
function blocks(document) {
  const lines = fs.readFileSync(path.join(root, document), 'utf8').split('\n');
  const found = [];
  for (let i = 0; i < lines.length; i += 1) {
    const open = /^```(\w*)$/.exec(lines[i]);
    if (!open) continue;
    const end = lines.indexOf('```', i + 1);
    assert.ok(end > i, `${document}:${i + 1}: a block that never ends`);
    const marker = i > 0 ? MARKER.exec(lines[i - 1]) : null;
    found.push({
      document,
      line: i + 1,
      lang: open[1],
      text: lines.slice(i + 1, end).join('\n') + '\n',
      marker: marker && marker[1],
    });
    i = end;
  }
  return found;
}

// What a marker asks for.
function parse(marker) {
  let match = /^file (.+)$/.exec(marker);
  if (match) return { file: match[1].split(/\s+/) };
  match = /^not run \((.+)\)$/.exec(marker);
  if (match) return { notRun: match[1] };
  match = /^run(?: (linux|win32))?( in project)?(?:, prints (.+))?$/.exec(marker);
  if (match) return { run: true, platform: match[1] || null, inProject: Boolean(match[2]), prints: match[3] || null };
  return null;
}

const all = DOCUMENTS.flatMap(blocks).map((block) => ({ ...block, ...(block.marker ? parse(block.marker) : {}) }));

module.exports = { root, all };

// --c-files DIR: the C files of the blocks (the Windows lane compiles them);
// --files DIR: every file of the blocks (the consumer check runs them in a
// project that installed the package).
if (require.main === module) {
  let values = {};
  try {
    values = parseArgs({ options: { 'c-files': { type: 'string' }, files: { type: 'string' } }, strict: true }).values;
  } catch (error) {
    console.error(error.message);
  }
  const dir = values['c-files'] || values.files;
  if (!dir) {
    console.error('usage: doc_blocks.js --c-files DIR | --files DIR');
    process.exit(2);
  }
  fs.mkdirSync(dir, { recursive: true });
  for (const block of all.filter((b) => b.file && (values.files || b.lang === 'c'))) {
    for (const name of block.file) fs.writeFileSync(path.join(dir, name), block.text);
  }
}
