'use strict';
// Where the bench finds what the build made: the same folder as the tests
// (QHB_BUILD_DIR, else cmake-js's build folder).
const path = require('node:path');
const native = require('../../lib/native');

const root = path.join(__dirname, '..', '..');
const releaseDir = native.releaseDir(process.env.QHB_BUILD_DIR);
const exe = (name) => path.join(releaseDir, process.platform === 'win32' ? `${name}.exe` : name);

module.exports = { root, releaseDir, exe };
