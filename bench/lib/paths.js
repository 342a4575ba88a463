'use strict';
// Where the bench finds what the build made: the same folder as the tests
// (QHB_BUILD_DIR, else cmake-js's build folder).
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const releaseDir = path.join(path.resolve(root, process.env.QHB_BUILD_DIR || 'build'), 'Release');
const exe = (name) => path.join(releaseDir, process.platform === 'win32' ? `${name}.exe` : name);

module.exports = { root, releaseDir, exe };
