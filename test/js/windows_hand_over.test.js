'use strict';
// The Windows hand-over: the channel only the host's user may open, clients
// other than the peer turned away without ending it, the peer's check of
// the channel's server, the rights of the peer's copies, and the launchers
// spawnPeer refuses. What Wine does not enforce (the pipe's DACL, the
// client's impersonation level, access masks) is read back here where an
// API shows it; docs/windows-lane.md says what rests on documentation.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { once } = require('node:events');
const { randomBytes } = require('node:crypto');
const {
  kit,
  extras,
  isWindows,
  spawnPeer,
  PEER_HANDLE_FLAGS,
  releaseDir,
  extrasPath,
  spawnChild,
  childOutcome,
  fixture,
} = require('./support/helpers');
const { PEER_PATH } = require('./support/peer');
const { layout } = require('../../lib/layout');

const skip = isWindows ? false : 'the hand-over through a named pipe is the Windows way';
const WATCHDOG_MS = 120000;
// winnt.h: what a pipe client may be granted, and the peer's copies' rights.
const FILE_GENERIC_READ = 0x120089;
const FILE_GENERIC_WRITE = 0x120116;
const SECTION_RIGHTS = 0x0004 /* FILE_MAP_READ */ | 0x0002 /* FILE_MAP_WRITE */ | 0x0001; /* SECTION_QUERY */
const EVENT_RIGHTS = 0x00100000 /* SYNCHRONIZE */ | 0x0002; /* EVENT_MODIFY_STATE */

// A hand-over of a fresh set under a name of the test's own; the host's view
// of the mapping shows what the peer wrote.
function prepare() {
  const objects = extras.createBridgeObjects();
  const name = `\\\\.\\pipe\\qhb-hand-over-test-${process.pid}-${randomBytes(8).toString('hex')}`;
  const handOver = extras.createHandOver(objects, name);
  const view = new Uint8Array(kit.mapView(objects.mappingHandle, objects.mappingSize));
  return { objects, name, handOver, view };
}

// Starts hand_over_peer.js over the channel `name`; `hostPid` is what the
// peer is told the host's process id is (null: nothing).
async function startPeer(made, reader, { hostPid = process.pid, mark } = {}) {
  const env = {
    ...process.env,
    QHB_HANDLES_CHANNEL: made.name,
    QHB_HOST_PID: String(hostPid),
    QHB_MAPPING_SIZE: String(made.objects.mappingSize),
    QHB_TEST_KIT: path.join(releaseDir, 'qhb_test_kit.node'),
    QHB_TEST_EXTRAS: extrasPath,
    QHB_TEST_MARK: mark,
  };
  if (hostPid === null) delete env.QHB_HOST_PID;
  const child = spawnChild(process.execPath, [fixture('hand_over_peer.js'), reader], { env });
  await once(child, 'spawn');
  const sent = made.handOver.send(child.pid);
  const { code, stdout, stderr } = await childOutcome(child, WATCHDOG_MS, 'hand_over_peer.js');
  assert.strictEqual(code, 0, stderr);
  // The send's settling holds the event loop for nothing, and the peer is
  // gone: the loop is held here until it has settled.
  const holdLoop = setInterval(() => {}, 1 << 30);
  try {
    return { reply: JSON.parse(stdout), served: await sent };
  } finally {
    clearInterval(holdLoop);
  }
}

// What comes before the peer: nobody, or a stranger (this process, whose id
// is not the peer's) that opens the channel and closes it before the host
// serves, that stays connected, or that reads the pipe's security.
const strangers = [
  { name: 'no stranger', before: () => () => {} },
  {
    name: 'a stranger that opens and closes the channel before the host serves',
    before: (made) => {
      fs.closeSync(fs.openSync(made.name, 'r'));
      return () => {};
    },
  },
  {
    name: 'a stranger that connects and stays connected',
    before: (made) => {
      const fd = fs.openSync(made.name, 'r');
      return () => fs.closeSync(fd);
    },
  },
  {
    name: "a stranger that reads the pipe's security: only the host's user may open it",
    before: (made) => {
      const security = kit.pipeSecurity(made.name);
      assert.strictEqual(security.protected, true, 'nothing inherited');
      assert.deepStrictEqual(security.entries, [
        { type: 'allow', mask: FILE_GENERIC_READ | FILE_GENERIC_WRITE, sid: security.user },
      ]);
      return () => {};
    },
  },
];

test('a stranger on the channel is turned away; the peer still gets the real values', { skip }, async (t) => {
  for (const stranger of strangers) {
    for (const reader of ['kit', 'peer']) {
      await t.test(
        `${stranger.name}; the peer reads through ${reader === 'kit' ? 'the C library' : 'HotBridgePeer'}`,
        async () => {
          const made = prepare();
          const mark = `mark-${randomBytes(6).toString('hex')}`;
          const after = stranger.before(made);
          try {
            const { reply, served } = await startPeer(made, reader, { mark });
            assert.deepStrictEqual(reply.error, undefined);
            assert.strictEqual(served, true);
            const written = readPacketAt(made.view, mark.length);
            assert.strictEqual(written, mark, "written into the host's mapping");
            assert.strictEqual(kit.waitEvent(made.objects.slotHandles[0].packetReadyEventHandle, 0), 0, 'set');
            if (reader === 'kit') {
              assert.deepStrictEqual(reply.rights, [SECTION_RIGHTS, ...Array(5).fill(EVENT_RIGHTS)], 'least rights');
            }
          } finally {
            after();
            made.handOver.close();
            made.objects.close();
          }
        },
      );
    }
  }
});

// The first `length` bytes of slot 0's packet, as text.
function readPacketAt(view, length) {
  const start = layout.regionHeaderSize + layout.slotHeaderSize + layout.packetOffset;
  return Buffer.from(view.subarray(start, start + length)).toString();
}

test("the peer takes values only from the host's own channel", { skip }, async (t) => {
  const cases = [
    { name: "the channel's server is not the host the peer was told of", hostPid: process.pid + 4 },
    { name: 'no host process id', hostPid: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const made = prepare();
      try {
        const { reply } = await startPeer(made, 'kit', { hostPid: c.hostPid, mark: 'unused' });
        assert.match(reply.error, /^the handles could not be read from the host's channel \(QHB_HOST_PID, code 0\)$/);
        assert.notStrictEqual(readPacketAt(made.view, 6), 'unused');
      } finally {
        made.handOver.close();
        made.objects.close();
      }
    });
  }
});

test('spawnPeer refuses a shell on Windows: its child would not be the peer', { skip }, async () => {
  const before = kit.openHandleCount();
  await assert.rejects(spawnPeer(PEER_PATH, PEER_HANDLE_FLAGS, { shell: true }), {
    name: 'TypeError',
    message: 'spawnPeer: a peer started through a shell is not supported on Windows',
  });
  assert.ok(kit.openHandleCount() < before + 7, 'no set left open');
});
