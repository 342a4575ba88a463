'use strict';
// readPacket and answerSlot: the peer's packet length is never trusted, and
// an answer lands in the result area with its length and state, over the
// region's buffer and, where the host refuses external buffers, through
// readRegion/writeRegion. The bridges here are stand-ins over a plain
// buffer, so that every length a hostile peer could write can be tried.
const test = require('node:test');
const assert = require('node:assert/strict');
const { readPacket, answerSlot } = require('../../lib/slots');
const { layout } = require('../../lib/layout');

const header = (slot) => layout.regionHeaderSize + slot * layout.slotStride;
const body = (slot) => header(slot) + layout.slotHeaderSize;

// A bridge over `size` bytes: with the buffer (a session), or with copies
// only (a waiter in a host that refuses external buffers), whose accessors
// refuse bytes outside the mapping as the waiter's do.
function bridge(size, { copies = false } = {}) {
  const buffer = new ArrayBuffer(size);
  const bytes = new Uint8Array(buffer);
  const signalled = [];
  const inside = (offset, length) => {
    if (offset + length > size) throw new RangeError(`${length} bytes at ${offset} lie outside the mapping`);
  };
  return {
    bytes,
    signalled,
    getMappingBuffer() {
      if (copies) throw new Error('hot bridge: this host does not allow external ArrayBuffers');
      return buffer;
    },
    readRegion(offset, target) {
      inside(offset, target.byteLength);
      new Uint8Array(target.buffer, target.byteOffset, target.byteLength).set(
        bytes.subarray(offset, offset + target.byteLength),
      );
    },
    writeRegion(offset, source) {
      inside(offset, source.byteLength);
      bytes.set(new Uint8Array(source.buffer, source.byteOffset, source.byteLength), offset);
    },
    signalResult(slot) {
      signalled.push(slot);
    },
  };
}

function publish(b, slot, length, fill = 0x5a) {
  new DataView(b.bytes.buffer).setUint32(header(slot) + layout.packetLengthOffset, length, true);
  const start = body(slot) + layout.packetOffset;
  b.bytes.fill(fill, start, Math.min(start + length, start + layout.maxPacketBytes, b.bytes.length));
}

const KINDS = [
  { kind: 'buffer', copies: false },
  { kind: 'copies', copies: true },
];

test('readPacket gives the packet the peer wrote, or null for a length past the packet area or the mapping', () => {
  const cases = [
    { name: 'empty', length: 0, packet: 0 },
    { name: 'slot 1', slot: 1, length: 64, packet: 64 },
    { name: 'the whole area', length: layout.maxPacketBytes, packet: layout.maxPacketBytes },
    { name: 'one byte past the area', length: layout.maxPacketBytes + 1, packet: null },
    { name: 'all 32 bits set', length: 0xffffffff, packet: null },
    // slot 1's packet area ends past a mapping cut short inside it
    { name: 'past a short mapping', slot: 1, size: body(1) + 100, length: 101, packet: null },
    { name: 'inside a short mapping', slot: 1, size: body(1) + 100, length: 100, packet: 100 },
  ];
  for (const { kind, copies } of KINDS) {
    for (const { name, slot = 0, size = layout.regionSize, length, packet } of cases) {
      const what = `${kind}: ${name}`;
      const b = bridge(size, { copies });
      publish(b, slot, length);
      const read = readPacket(b, slot);
      if (packet === null) assert.strictEqual(read, null, what);
      else {
        assert.strictEqual(read.byteLength, packet, what);
        assert.ok(
          read.every((byte) => byte === 0x5a),
          what,
        );
      }
    }
  }
});

test('answerSlot writes the result, its length and the state, then signals; a result too long writes nothing', () => {
  for (const { kind, copies } of KINDS) {
    const b = bridge(layout.regionSize, { copies });
    const data = new DataView(b.bytes.buffer);
    publish(b, 1, 5);
    // An echo of the packet, from the region into the region.
    answerSlot(b, 1, readPacket(b, 1));
    const result = b.bytes.subarray(body(1) + layout.resultOffset, body(1) + layout.resultOffset + 5);
    assert.deepStrictEqual([...result], [0x5a, 0x5a, 0x5a, 0x5a, 0x5a], kind);
    assert.strictEqual(data.getUint32(header(1) + layout.resultLengthOffset, true), 5, kind);
    assert.strictEqual(b.bytes[header(1) + layout.slotStateOffset], layout.stateAnswered, kind);
    assert.deepStrictEqual(b.signalled, [1], kind);

    // A refused packet: no result, the dropped state, not signalled when told so.
    answerSlot(b, 0, null, { state: layout.stateDropped, signal: false });
    assert.strictEqual(data.getUint32(header(0) + layout.resultLengthOffset, true), 0, kind);
    assert.strictEqual(b.bytes[header(0) + layout.slotStateOffset], layout.stateDropped, kind);
    assert.deepStrictEqual(b.signalled, [1], kind);

    const before = Buffer.from(b.bytes);
    assert.throws(() => answerSlot(b, 0, new Uint8Array(layout.maxResultBytes + 1)), {
      name: 'RangeError',
      code: 'ERR_QHB_PACKET_TOO_LONG',
    });
    assert.throws(() => answerSlot(b, 0, 'text'), { name: 'TypeError', code: 'ERR_QHB_INVALID_ARG' });
    for (const slot of [2, -1, '0']) {
      assert.throws(() => answerSlot(b, slot, null), { name: 'RangeError', code: 'ERR_QHB_INVALID_ARG' }, kind);
      assert.throws(() => readPacket(b, slot), { name: 'RangeError', code: 'ERR_QHB_INVALID_ARG' }, kind);
    }
    assert.ok(before.equals(Buffer.from(b.bytes)), `${kind}: a refused answer wrote nothing`);
    assert.deepStrictEqual(b.signalled, [1], kind);
  }
});
