'use strict';
// The names the package gives the add-on's numbers are the platform's own:
// each lastError() name is the Win32 or IP status constant of the same name
// in the Linux layer's headers, and each onStatus name the Node-API status
// (or wait result) it stands for, read from the headers the build uses.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { root } = require('./support/helpers');
const native = require('../../lib/native');
const { statusCodes, rttErrorCodes, describeStatus, describeRttError } = require('../../lib/codes');

// NAME = value of every `constexpr <type> NAME = value;` in the files.
function constants(...files) {
  const found = {};
  for (const file of files) {
    const text = fs.readFileSync(path.join(root, file), 'utf8');
    for (const [, name, value] of text.matchAll(/constexpr\s+\w+\s+(\w+)\s*=\s*(0x[0-9A-Fa-f]+|\d+)u?\s*;/g)) {
      found[name] = Number(value);
    }
  }
  return found;
}

// The Node-API headers the build took: the folder a lane gave CMake (the
// oldest-systems root has no node_modules), else the npm package's.
function napiHeaders() {
  const cache = path.join(native.buildDir(process.env.QHB_BUILD_DIR), 'CMakeCache.txt');
  const given = fs.existsSync(cache) && /^NODE_API_HEADERS_DIR:\w+=(.+)$/m.exec(fs.readFileSync(cache, 'utf8'));
  return given ? given[1] : require('node-api-headers').include_dir;
}

// napi_status's members, numbered in order from napi_ok = 0.
function napiStatuses() {
  const header = path.join(napiHeaders(), 'js_native_api_types.h');
  const text = fs.readFileSync(header, 'utf8');
  const block = text.slice(text.indexOf('typedef enum'), text.indexOf('} napi_status;'));
  const names = [...block.slice(block.lastIndexOf('{')).matchAll(/\b(napi_\w+)\s*,?/g)].map((m) => m[1]);
  return Object.fromEntries(names.map((name, i) => [name, i]));
}

test('each lastError() name is the platform constant of that name, and each meaning one line', () => {
  const platform = constants('src/platform/posix/win32.h', 'src/platform/posix/iphlpapi.h');
  for (const [name, value] of Object.entries(rttErrorCodes)) {
    const constant = name === 'SUCCESS' ? 'ERROR_SUCCESS' : name.startsWith('IP_') ? name : `ERROR_${name}`;
    assert.strictEqual(value, platform[constant], `${name} is ${constant}`);
    const { name: described, meaning } = describeRttError(value);
    assert.strictEqual(described, name);
    assert.match(meaning, /^[^\n]+$/);
  }
  assert.strictEqual(describeRttError(123456).name, null);
});

test('each onStatus name is the Node-API status or wait result it stands for', () => {
  const napi = napiStatuses();
  const platform = constants('src/platform/posix/win32.h');
  assert.strictEqual(napi.napi_ok, 0);
  assert.strictEqual(statusCodes.QUEUE_FULL, napi.napi_queue_full);
  assert.strictEqual(statusCodes.CLOSING, napi.napi_closing);
  assert.strictEqual(statusCodes.WAIT_FAILED, platform.WAIT_FAILED);
  for (const [name, value] of Object.entries(statusCodes)) assert.strictEqual(describeStatus(value).name, name);
  // Any other status ended the watcher too.
  assert.deepStrictEqual(describeStatus(napi.napi_generic_failure).name, null);
  assert.match(describeStatus(napi.napi_generic_failure).meaning, /^Node-API status 9 /);
});
