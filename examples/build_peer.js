'use strict';
// Builds the example peer from the package's own sources (examples/peer/peer.c
// on the C peer library in peer/) where the examples and `npm start` look for
// it (build/Release; a checkout's `npm install` builds it there too).
//   npm run build:example-peer      (in the package's folder)
// Takes $CC, else the first of cc, gcc and clang on PATH (on Windows gcc,
// that is MinGW-w64, or MSVC's cl).
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { builtPeer } = require('./common');

const root = path.join(__dirname, '..');
const isWindows = process.platform === 'win32';
const out = builtPeer;
const sources = [path.join(root, 'examples', 'peer', 'peer.c'), path.join(root, 'peer', 'qhb_peer.c')];

function onPath(command) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const extension of isWindows ? ['.exe', ''] : ['']) {
      if (dir && fs.existsSync(path.join(dir, command + extension))) return true;
    }
  }
  return false;
}

const candidates = process.env.CC ? [process.env.CC] : isWindows ? ['gcc', 'cl'] : ['cc', 'gcc', 'clang'];
const compiler = candidates.find((command) => (path.isAbsolute(command) ? fs.existsSync(command) : onPath(command)));
if (!compiler) {
  console.error(`build_peer: no C compiler found (${candidates.join(', ')}); set CC to one`);
  process.exit(1);
}
const include = path.join(root, 'peer');
const args =
  path.basename(compiler, '.exe').toLowerCase() === 'cl'
    ? ['/nologo', '/O2', `/I${include}`, ...sources, `/Fe:${out}`]
    : ['-O2', '-std=c99', `-I${include}`, ...sources, '-o', out, ...(isWindows ? ['-static'] : ['-pthread'])];
fs.mkdirSync(path.dirname(out), { recursive: true });
const result = spawnSync(compiler, args, { stdio: 'inherit' });
if (result.error || result.status !== 0) {
  console.error(`build_peer: ${compiler} failed (${result.error ? result.error.message : `exit ${result.status}`})`);
  process.exit(1);
}
console.log(`build_peer: built ${path.relative(process.cwd(), out) || out}`);
