'use strict';
// Construction, the simple members and the teardown that HotBridgeSession and
// HotBridgeWaiter share: the same options, errors and ownership of handles.
// Each class's test file runs these for its class.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const crypto = require('node:crypto');
const {
  addon,
  extras,
  kit,
  releaseDir,
  isLinux,
  isWindows,
  isWine,
  skipUnless,
  makeBridgeResources,
  collectUntil,
  spawnChild,
  childOutcome,
  fixture,
} = require('./helpers');
const { WAIT_TIMEOUT } = require('./peer');

// Options whose every read is recorded, so that a case can show which keys
// construction looked at before it failed.
function recorded(options, reads) {
  const watch = (object, prefix) =>
    new Proxy(object, {
      get(target, key, receiver) {
        if (typeof key === 'string') reads.push(prefix + key);
        const value = Reflect.get(target, key, receiver);
        if (key === 'slotHandles' && Array.isArray(value)) {
          return value.map((entry, i) =>
            entry !== null && typeof entry === 'object' ? watch(entry, `slotHandles[${i}].`) : entry,
          );
        }
        return value;
      },
    });
  return watch(options, '');
}

// Each case: a change to valid options, the error, and the last key read.
// Every class over a peer's region reads its options in this order.
const optionCases = [
  {
    name: 'mappingSize missing',
    change: (o) => delete o.mappingSize,
    error: { name: 'TypeError' },
    lastRead: 'mappingSize',
  },
  {
    name: 'mappingSize a string',
    change: (o) => (o.mappingSize = '4096'),
    error: { name: 'TypeError' },
    lastRead: 'mappingSize',
  },
  {
    name: 'mappingSize 0',
    change: (o) => (o.mappingSize = 0),
    error: { name: 'TypeError', message: 'mappingSize must be a positive integer' },
    lastRead: 'mappingSize',
  },
  {
    name: 'mappingSize 2^32 converts to 0',
    change: (o) => (o.mappingSize = 2 ** 32),
    error: { name: 'TypeError', message: 'mappingSize must be a positive integer' },
    lastRead: 'mappingSize',
  },
  {
    name: 'mappingHandle a number',
    change: (o) => (o.mappingHandle = 5),
    error: { name: 'TypeError', message: 'mappingHandle must be a bigint' },
    lastRead: 'mappingHandle',
  },
  {
    name: 'mappingHandle missing',
    change: (o) => delete o.mappingHandle,
    error: { name: 'TypeError', message: 'mappingHandle must be a bigint' },
    lastRead: 'mappingHandle',
  },
  {
    name: 'mappingHandle 0n',
    change: (o) => (o.mappingHandle = 0n),
    error: { name: 'TypeError', message: 'mappingHandle must be a positive 64-bit handle' },
    lastRead: 'mappingHandle',
  },
  {
    name: 'mappingHandle -1n',
    change: (o) => (o.mappingHandle = -1n),
    error: { name: 'TypeError', message: 'mappingHandle must be a positive 64-bit handle' },
    lastRead: 'mappingHandle',
  },
  {
    name: 'mappingHandle 2^64',
    change: (o) => (o.mappingHandle = 2n ** 64n),
    error: { name: 'TypeError', message: 'mappingHandle must be a positive 64-bit handle' },
    lastRead: 'mappingHandle',
  },
  {
    name: 'asyncInjectReadyEventHandle a number',
    change: (o) => (o.asyncInjectReadyEventHandle = 1),
    error: { name: 'TypeError', message: 'asyncInjectReadyEventHandle must be a bigint' },
    lastRead: 'asyncInjectReadyEventHandle',
  },
  {
    name: 'asyncInjectReadyEventHandle 0n',
    change: (o) => (o.asyncInjectReadyEventHandle = 0n),
    error: { name: 'TypeError', message: 'asyncInjectReadyEventHandle must be a positive 64-bit handle' },
    lastRead: 'asyncInjectReadyEventHandle',
  },
  {
    name: 'slotHandles missing',
    change: (o) => delete o.slotHandles,
    error: { name: 'TypeError', message: 'slotHandles must be an array' },
    lastRead: 'asyncInjectReadyEventHandle',
  },
  {
    name: 'slotHandles null',
    change: (o) => (o.slotHandles = null),
    error: { name: 'TypeError', message: 'slotHandles must be an array' },
    lastRead: 'slotHandles',
  },
  {
    name: 'slotHandles a plain object',
    change: (o) => (o.slotHandles = { 0: {}, 1: {}, length: 2 }),
    error: { name: 'TypeError', message: 'slotHandles must be an array' },
    lastRead: 'slotHandles',
  },
  {
    name: 'slotHandles of one entry',
    change: (o) => o.slotHandles.pop(),
    error: { name: 'TypeError', message: 'slotHandles must have exactly two entries' },
    lastRead: 'slotHandles',
  },
  {
    name: 'slotHandles of three entries',
    change: (o) => o.slotHandles.push(o.slotHandles[0]),
    error: { name: 'TypeError', message: 'slotHandles must have exactly two entries' },
    lastRead: 'slotHandles',
  },
  {
    name: 'an entry that is a number',
    change: (o) => (o.slotHandles[0] = 7),
    error: { name: 'TypeError', message: 'slot handle entry must be an object' },
    lastRead: 'slotHandles',
  },
  {
    name: 'an entry that is a hole',
    change: (o) => delete o.slotHandles[1],
    error: { name: 'TypeError', message: 'slot handle entry must be an object' },
    lastRead: 'slotHandles[0].resultReadyEventHandle',
  },
  {
    name: 'an entry without resultReadyEventHandle',
    change: (o) => delete o.slotHandles[1].resultReadyEventHandle,
    error: { name: 'TypeError', message: 'resultReadyEventHandle must be a bigint' },
    lastRead: 'slotHandles[1].resultReadyEventHandle',
  },
  {
    name: 'an entry with packetReadyEventHandle -1n',
    change: (o) => (o.slotHandles[0].packetReadyEventHandle = -1n),
    error: { name: 'TypeError', message: 'packetReadyEventHandle must be a positive 64-bit handle' },
    lastRead: 'slotHandles[0].packetReadyEventHandle',
  },
];

// Runs every option case as a subtest of `t` for the class `Bridge`.
async function testOptionCases(t, Bridge) {
  for (const c of optionCases) {
    await t.test(c.name, () => {
      const resources = makeBridgeResources();
      const options = resources.options();
      c.change(options);
      const reads = [];
      assert.throws(() => new Bridge(recorded(options, reads)), c.error);
      assert.strictEqual(reads[reads.length - 1], c.lastRead);
      // A thrown error leaves every handle with the caller.
      for (const handle of resources.handles) assert.ok(kit.isHandleOpen(handle));
      resources.closeAll();
    });
  }
}

// Resources `r` with their mapping replaced by `mapping`.
function withMapping(r, mapping) {
  kit.closeHandle(r.mapping);
  r.mapping = mapping;
  return r;
}

// Defines the shared tests for the class `className` of the add-on or of the
// extras module (`moduleName`). "Session" below stands for either class.
function describeConstruction(moduleName, className) {
  const Bridge = (moduleName === 'extras' ? extras : addon)[className];
  // The extras module's errors carry their code (and a system call's number),
  // the add-on's neither.
  const assertCode = (error, code, win32) => {
    if (moduleName === 'extras') {
      assert.strictEqual(error.code, code);
      assert.strictEqual(error.win32, win32);
    } else {
      assert.ok(!('code' in error) && !('win32' in error));
    }
  };
  describe(className, () => {
    test('each bad option throws its own error, having read nothing after it', (t) => testOptionCases(t, Bridge));

    test("the host's own message for a mappingSize that is not a number", () => {
      const resources = makeBridgeResources();
      const options = { ...resources.options(), mappingSize: '4096' };
      assert.throws(
        () => new Bridge(options),
        (error) => {
          assert.strictEqual(error.constructor, TypeError);
          assert.ok(error.message.length > 0);
          assertCode(error, 'ERR_QHB_INVALID_ARG');
          return true;
        },
      );
      resources.closeAll();
    });

    test('no options, several options, or options that are not an object', () => {
      const resources = makeBridgeResources();
      for (const args of [[], [null], ['options'], [42], [resources.options(), {}]]) {
        assert.throws(() => new Bridge(...args), {
          name: 'TypeError',
          message: `${className} requires one options object`,
        });
      }
      resources.closeAll();
    });

    test('a throwing getter ends construction with its own exception', () => {
      const resources = makeBridgeResources();
      const thrown = { not: 'an Error' };
      for (const key of ['mappingSize', 'mappingHandle', 'slotHandles']) {
        const options = resources.options();
        Object.defineProperty(options, key, {
          get() {
            throw thrown;
          },
        });
        assert.throws(
          () => new Bridge(options),
          (error) => error === thrown,
          key,
        );
      }
      resources.closeAll();
    });

    test('getters that resize slotHandles while it is read cannot leave the session with another count', () => {
      for (const resize of [(array) => array.pop(), (array) => array.push(array[0])]) {
        const resources = makeBridgeResources();
        const slots = resources.options().slotHandles;
        const first = slots[0];
        slots[0] = {
          packetReadyEventHandle: first.packetReadyEventHandle,
          get resultReadyEventHandle() {
            resize(slots);
            return first.resultReadyEventHandle;
          },
        };
        const options = { ...resources.options(), slotHandles: slots };
        assert.throws(() => new Bridge(options), {
          name: 'TypeError',
          message: 'slotHandles must have exactly two entries',
        });
        for (const handle of resources.handles) assert.ok(kit.isHandleOpen(handle));
        resources.closeAll();
      }
    });

    test('options given as a function object with the properties are accepted', () => {
      const resources = makeBridgeResources();
      const options = Object.assign(function options() {}, resources.options());
      const session = new Bridge(options);
      assert.strictEqual(session.getMappingBuffer().byteLength, resources.mappingSize);
      session.close();
    });

    // Failures of MapViewOfFile are raised as pending Errors with the Win32 code,
    // and construction reads nothing after the mapping handle.
    const mapFailures = [
      {
        name: 'a view larger than the mapping',
        make: () => makeBridgeResources({ mappingSize: 8192, objectSize: 4096 }),
        code: 5,
      },
      {
        name: 'a read-only mapping handle',
        make: () =>
          withMapping(makeBridgeResources({ mappingSize: 4096 }), kit.createMapping(4096, { readOnly: true })),
        code: 5,
      },
      {
        name: 'a handle that is not a mapping',
        make: () => withMapping(makeBridgeResources({ mappingSize: 4096 }), kit.createEvent(false)),
        code: 6,
      },
      {
        name: 'a file that cannot be sealed against shrinking',
        linuxOnly: true,
        make: () =>
          withMapping(makeBridgeResources({ mappingSize: 4096 }), kit.createMapping(4096, { unsealable: true })),
        code: 50,
      },
      // A peer's SEC_RESERVE section: a page it never committed would fault
      // at the first access, so the view is refused (and unmapped) at once.
      {
        name: 'a section whose pages were never committed',
        windowsOnly: true,
        make: () =>
          withMapping(makeBridgeResources({ mappingSize: 16384 }), kit.createMapping(16384, { reserved: true })),
        code: 487,
      },
      {
        name: 'a section committed in its first page only',
        windowsOnly: true,
        make: () =>
          withMapping(
            makeBridgeResources({ mappingSize: 16384 }),
            kit.createMapping(16384, { reserved: true, committedBytes: 4096 }),
          ),
        code: 487,
      },
    ];

    // The half-built object owns the mapping handle and closes it before
    // `new` returns, while the number still names what the caller gave: a
    // handle opened afterwards may get that number, and the collection of
    // the failed object must not close it.
    test('MapViewOfFile failures are pending Errors carrying the Win32 code; the mapping handle is closed at once', async (t) => {
      for (const c of mapFailures) {
        const skip =
          (c.linuxOnly && !isLinux && 'the sealing check exists only on Linux') ||
          (c.windowsOnly && !isWindows && 'sections of reserved pages exist only on Windows');
        await t.test(c.name, { skip }, async () => {
          const resources = c.make();
          const viewsBefore = kit.mappedViewCount();
          const reads = [];
          assert.throws(
            () => new Bridge(recorded(resources.options(), reads)),
            (error) => {
              assert.strictEqual(error.constructor, Error);
              assert.strictEqual(error.message, `MapViewOfFile failed (win32=${c.code})`);
              assertCode(error, 'ERR_QHB_SYSTEM_ERROR', c.code);
              return true;
            },
          );
          assert.deepStrictEqual(reads, ['mappingSize', 'mappingHandle']);
          assert.strictEqual(kit.mappedViewCount(), viewsBefore, 'no view stays mapped');
          assert.deepStrictEqual(
            resources.handles.map((h) => kit.isHandleOpen(h)),
            [false, true, true, true, true, true],
          );
          const later = kit.createEvent(false);
          if (typeof global.gc === 'function') {
            for (let i = 0; i < 10; ++i) {
              global.gc();
              await new Promise(setImmediate);
            }
          }
          assert.ok(kit.isHandleOpen(later), 'a handle opened after the failure');
          kit.closeHandle(later);
          for (const handle of resources.handles.slice(1)) kit.closeHandle(handle);
        });
      }
    });

    // The kit commits the pages through a view of its own, as a peer would in
    // its process; Windows commits them in the section, for every view.
    test(
      'a section of reserved pages, committed whole by its maker, is mapped',
      {
        skip:
          skipUnless(isWindows, 'sections of reserved pages exist only on Windows') ||
          (isWine
            ? 'Wine 8 keeps the commits of a SEC_RESERVE section per view: a new view reads them as reserved'
            : false),
      },
      () => {
        const resources = withMapping(
          makeBridgeResources({ mappingSize: 16384 }),
          kit.createMapping(16384, { reserved: true, committedBytes: 16384 }),
        );
        const session = new Bridge(resources.options());
        const bytes = new Uint8Array(session.getMappingBuffer());
        bytes[16383] = 7;
        assert.strictEqual(bytes[16383], 7);
        session.close();
      },
    );

    test('a handle of all 64 bits passes the conversion and fails in MapViewOfFile', () => {
      const resources = makeBridgeResources({ mappingSize: 4096 });
      const options = { ...resources.options(), mappingHandle: 2n ** 64n - 1n };
      assert.throws(() => new Bridge(options), { name: 'Error', message: /^MapViewOfFile failed \(win32=\d+\)$/ });
      resources.closeAll();
    });

    test('getMappingBuffer hands out distinct buffers over the same shared bytes', () => {
      const resources = makeBridgeResources();
      const session = new Bridge(resources.options());
      const a = session.getMappingBuffer();
      const b = session.getMappingBuffer();
      assert.notStrictEqual(a, b);
      assert.strictEqual(a.byteLength, resources.mappingSize);
      assert.strictEqual(b.byteLength, resources.mappingSize);
      new Uint8Array(a)[1234] = 0x5a;
      assert.strictEqual(new Uint8Array(b)[1234], 0x5a);
      // The peer's own view of the object sees the same byte.
      const peer = kit.mapView(resources.mapping, resources.mappingSize);
      assert.strictEqual(new Uint8Array(peer)[1234], 0x5a);
      new Uint8Array(peer)[99] = 7;
      assert.strictEqual(new Uint8Array(a)[99], 7);
      session.close();
    });

    test("signalAsyncInject sets the peer's event and ignores its arguments", () => {
      const resources = makeBridgeResources();
      const session = new Bridge(resources.options());
      assert.strictEqual(kit.waitEvent(resources.asyncInject, 0), WAIT_TIMEOUT);
      assert.strictEqual(session.signalAsyncInject('ignored', 1), undefined);
      assert.strictEqual(kit.waitEvent(resources.asyncInject, 0), 0);
      session.close();
    });

    test('close releases the view and all seven handles once; later calls say what is closed', () => {
      const resources = makeBridgeResources();
      const before = kit.openHandleCount();
      const session = new Bridge(resources.options());
      const afterOpen = kit.openHandleCount();
      assert.strictEqual(afterOpen - before, 1, 'the session adds only its stop event');
      const stale = session.getMappingBuffer();
      const staleView = new Uint8Array(stale);
      assert.strictEqual(session.close(), undefined);
      assert.strictEqual(kit.openHandleCount(), before - resources.handles.length);
      for (const handle of resources.handles) assert.strictEqual(kit.isHandleOpen(handle), false);

      // Handles made now may take the numbers just freed: a second close, or
      // collection, must not close them.
      const fresh = [kit.createEvent(false), kit.createEvent(true)];
      session.close();
      for (const handle of fresh) assert.ok(kit.isHandleOpen(handle));
      fresh.forEach((h) => kit.closeHandle(h));

      assert.throws(() => session.getMappingBuffer(), { name: 'Error', message: 'hot bridge mapping is closed' });
      assert.throws(() => session.signalAsyncInject(), {
        name: 'Error',
        message: 'async inject event handle is closed',
      });
      // Buffers handed out earlier are detached, so they can no longer reach
      // the unmapped memory.
      assert.strictEqual(stale.byteLength, 0);
      assert.strictEqual(staleView.length, 0);
      staleView[0] = 1;
      assert.strictEqual(staleView[0], undefined);
    });

    const eventually = (predicate, what) => collectUntil(predicate, what, 20000);

    test(
      'collecting an unclosed session closes its handles',
      { skip: typeof global.gc !== 'function' ? 'needs --expose-gc' : false },
      async () => {
        const resources = makeBridgeResources();
        let buffer;
        (() => {
          const session = new Bridge(resources.options());
          buffer = session.getMappingBuffer();
        })();
        await eventually(() => resources.handles.every((h) => !kit.isHandleOpen(h)), 'handles of a collected session');
        // The buffer that outlived its session was detached before the view went.
        assert.strictEqual(buffer.byteLength, 0);
      },
    );

    test(
      'a half-built session closes the mapping handle it took when it is collected',
      { skip: typeof global.gc !== 'function' ? 'needs --expose-gc' : false },
      async () => {
        const resources = makeBridgeResources({ mappingSize: 8192, objectSize: 4096 });
        assert.throws(() => new Bridge(resources.options()), { message: /^MapViewOfFile failed/ });
        await eventually(() => !kit.isHandleOpen(resources.mapping), 'the mapping handle of a half-built session');
        for (const handle of resources.handles.slice(1)) {
          assert.ok(kit.isHandleOpen(handle));
          kit.closeHandle(handle);
        }
      },
    );

    test('a bad option after the mapping unmaps the view again and leaves the handle with the caller', () => {
      const views = () => kit.mappedViewCount();
      const resources = makeBridgeResources();
      const before = views();
      const options = { ...resources.options(), asyncInjectReadyEventHandle: 0n };
      assert.throws(() => new Bridge(options), {
        message: 'asyncInjectReadyEventHandle must be a positive 64-bit handle',
      });
      assert.strictEqual(views(), before);
      assert.ok(kit.isHandleOpen(resources.mapping));
      resources.closeAll();
    });

    // Which handles of `resources` (each made inheritable before, each event
    // set, each mapping marked) a child started now inherits, in handle
    // order. On Linux a descriptor is inherited under its own number, on
    // Windows a handle under its own value.
    async function inheritedByChild(...sets) {
      const listed = sets.flatMap((r) =>
        r.handles.map((handle, i) => {
          if (i > 0) {
            kit.setEvent(handle);
            return { value: String(handle), kind: 'event' };
          }
          const marker = [...crypto.randomBytes(8)];
          new Uint8Array(kit.mapView(handle, marker.length)).set(marker);
          return { value: String(handle), kind: 'mapping', marker };
        }),
      );
      const child = spawnChild(
        process.execPath,
        [fixture('inherited_child.js'), path.join(releaseDir, 'qhb_test_kit.node'), JSON.stringify(listed)],
        { stdio: ['ignore', 'pipe', 'pipe'] },
      );
      const { code, stdout, stderr } = await childOutcome(child, 60_000, 'the inheriting child');
      assert.strictEqual(code, 0, stderr);
      return JSON.parse(stdout);
    }

    test('handles taken over stop being inheritable: a child started afterwards gets none of them', async () => {
      const resources = makeBridgeResources({ mappingSize: 4096 });
      // Never given to a session: shows that the child does inherit what is inheritable.
      const control = makeBridgeResources({ mappingSize: 4096 });
      for (const handle of [...resources.handles, ...control.handles]) kit.setInheritable(handle, true);
      const session = new Bridge(resources.options());
      try {
        for (const handle of resources.handles)
          assert.strictEqual(kit.isInheritable(handle), false, `handle ${handle}`);
        const seen = await inheritedByChild(resources, control);
        assert.deepStrictEqual(seen, [...resources.handles.map(() => false), ...control.handles.map(() => true)]);
      } finally {
        session.close();
        control.closeAll();
      }
    });

    test('a failed construction leaves inheritable what it gives back', () => {
      const cases = [
        // Thrown: nothing was taken, every handle stays as the caller made it.
        { change: (o) => delete o.slotHandles, error: /^slotHandles must be an array$/, closed: 0 },
        // Pending: the failed construction closed the mapping handle it took.
        { size: { mappingSize: 8192, objectSize: 4096 }, error: /^MapViewOfFile failed/, closed: 1 },
      ];
      for (const c of cases) {
        const resources = makeBridgeResources(c.size || { mappingSize: 4096 });
        for (const handle of resources.handles) kit.setInheritable(handle, true);
        const options = resources.options();
        if (c.change) c.change(options);
        assert.throws(() => new Bridge(options), { message: c.error });
        const kept = resources.handles.slice(c.closed);
        assert.deepStrictEqual(
          resources.handles.slice(0, c.closed).map((handle) => kit.isHandleOpen(handle)),
          resources.handles.slice(0, c.closed).map(() => false),
          String(c.error),
        );
        assert.deepStrictEqual(
          kept.map((handle) => kit.isInheritable(handle)),
          kept.map(() => true),
          String(c.error),
        );
        for (const handle of kept) kit.closeHandle(handle);
      }
    });

    // UBSan's type check probes memory through a pipe, which a process out of
    // descriptors cannot make: in the sanitizer lane it would flag every virtual
    // call of this child.
    const exhaustSkip = !isLinux
      ? 'provoked by exhausting descriptors, which only Linux lets a test do'
      : process.env.QHB_SANITIZED
        ? "the sanitizers' own checks need free descriptors"
        : false;

    test('a failed CreateEventW is a pending Error carrying the Win32 code', { skip: exhaustSkip }, () => {
      const { spawnSync } = require('node:child_process');
      const child = `
        const fs = require('node:fs');
        const { addon, extras, makeBridgeResources } = require(${JSON.stringify(require.resolve('./helpers'))});
        const resources = makeBridgeResources({ mappingSize: 4096 });
        const options = resources.options();
        const spare = [];
        try { for (;;) spare.push(fs.openSync('/dev/null', 'r')); } catch (error) { if (error.code !== 'EMFILE') throw error; }
        let message = 'constructed';
        try { new (${JSON.stringify(moduleName)} === 'extras' ? extras : addon)[${JSON.stringify(className)}](options); } catch (error) { message = error.constructor.name + ': ' + error.message; }
        process.stdout.write(message);
      `;
      const result = spawnSync('bash', ['-c', 'ulimit -n 200 && exec "$0" -e "$1"', process.execPath, child], {
        encoding: 'utf8',
        timeout: 60000,
      });
      assert.strictEqual(result.status, 0, result.stderr);
      assert.strictEqual(result.stdout, 'Error: CreateEventW failed (win32=4)');
    });
  });
}

module.exports = { describeConstruction, testOptionCases };
