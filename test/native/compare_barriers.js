'use strict';
// Checks that the C peer library and the C++ side build the same
// instructions for publishing a packet and for reading a slot's state:
// compare_barriers.js OBJDUMP C_OBJECT CPP_OBJECT
const { execFileSync } = require('node:child_process');
const { parseArgs } = require('node:util');

const { positionals } = parseArgs({ allowPositionals: true, strict: true });
if (positionals.length !== 3) {
  console.error('usage: compare_barriers.js OBJDUMP C_OBJECT CPP_OBJECT');
  process.exit(2);
}
const [objdump, cObject, cppObject] = positionals;
const FUNCTIONS = ['barriers_publish', 'barriers_read_state'];

// function name -> its instructions, without addresses and encodings.
function disassemble(object) {
  const text = execFileSync(objdump, ['-d', '--no-show-raw-insn', '--no-addresses', object], { encoding: 'utf8' });
  const functions = {};
  let current = null;
  for (const line of text.split('\n')) {
    const start = /^<([^>]+)>:$/.exec(line.trim());
    if (start) {
      current = start[1];
      functions[current] = [];
    } else if (current && line.trim() !== '' && !line.includes('file format')) {
      functions[current].push(line.trim().replace(/\s+/g, ' '));
    } else if (line.trim() === '') {
      current = null;
    }
  }
  return functions;
}

const c = disassemble(cObject);
const cpp = disassemble(cppObject);
let failed = false;
for (const name of FUNCTIONS) {
  const a = c[name];
  const b = cpp[name];
  if (!a || !b) {
    console.error(`${name}: not found (C: ${Boolean(a)}, C++: ${Boolean(b)})`);
    failed = true;
  } else if (a.join('\n') !== b.join('\n')) {
    console.error(`${name} differs:\n--- C\n${a.join('\n')}\n--- C++\n${b.join('\n')}`);
    failed = true;
  } else {
    console.log(`${name}: ${a.length} identical instructions: ${a.join('; ')}`);
  }
}
process.exit(failed ? 1 : 0);
