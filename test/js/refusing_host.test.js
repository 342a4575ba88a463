'use strict';
// A host that refuses external ArrayBuffers, as Electron's memory cage does:
// getMappingBuffer says so and names the way out, and the waiter's copy
// accessors carry whole round trips with the peer there.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { releaseDir, isWindows, isLinux, skipUnless, fixture, emulation } = require('./support/helpers');

const refusingDir = path.join(releaseDir, 'refusing-host');
const REFUSED =
  "Error: hot bridge: this host does not allow external ArrayBuffers; use HotBridgeWaiter's readRegion/writeRegion";

// How to start a refusing host on this platform.
function refusingHost() {
  const child = fixture('refusing_host_child.js');
  if (isWindows) {
    return {
      args: [child, path.join(refusingDir, 'libnode.dll'), path.join(releaseDir, 'qhb_test_kit.node')],
      env: process.env,
      built: path.join(refusingDir, 'libnode.dll'),
    };
  }
  const audit = path.join(refusingDir, 'audit.so');
  return { args: [child], env: { ...process.env, LD_AUDIT: audit }, built: audit };
}

const host = isWindows || isLinux ? refusingHost() : null;

test(
  'in a host refusing external buffers: the error, then round trips through waitSlot and copies',
  {
    skip:
      skipUnless(host, 'a refusing host is made on Linux and Windows only') ||
      (process.env.QHB_TSAN ? 'ld.so finds no static TLS for an audit module beside the TSan runtime' : false) ||
      (isLinux && emulation.audit) ||
      // Its jump stubs are GNU assembly: an MSVC build makes no libnode.dll.
      (isWindows && !fs.existsSync(host.built) ? `${host.built} is not built (MinGW builds make it)` : false),
    timeout: 120_000,
  },
  () => {
    assert.ok(fs.existsSync(host.built), `${host.built} is built with the tests`);
    const result = spawnSync(process.execPath, host.args, { env: host.env, encoding: 'utf8', timeout: 100_000 });
    assert.equal(result.status, 0, result.stderr);
    const report = JSON.parse(result.stdout);
    assert.equal(report.session, REFUSED);
    assert.equal(report.waiter, REFUSED);
    assert.equal(report.sessionCode, 'none', "the add-on's error carries no code");
    assert.equal(report.waiterCode, 'ERR_QHB_UNSUPPORTED_HOST');
    assert.equal(report.echo.ok, 100, JSON.stringify(report.echo));
    assert.equal(report.echo.mismatches, 0);
    assert.deepEqual(report.bySlot, [50, 50]);
  },
);
