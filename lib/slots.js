'use strict';
// The host's half of the reference agreement, for a HotBridgeSession and a
// HotBridgeWaiter alike: read the packet of a slot it has claimed, and answer
// it (result bytes, result length, state byte, result-ready event) in one
// call. Offsets come from `layout`. The peer writes the packet length, so it
// is never trusted: a length beyond the packet area is refused, and nothing
// is read past the area.
const { layout } = require('./layout');
const { codes, withCode } = require('./errors');

// The region of each bridge as a byte view and a DataView, made once; a
// bridge whose host refuses external buffers has none (its readRegion and
// writeRegion copy instead).
const regions = new WeakMap();

function regionOf(bridge) {
  const known = regions.get(bridge);
  // A closed session's buffer is detached: ask again, for its own error.
  if (known && known.bytes.byteLength > 0) return known;
  let buffer;
  try {
    buffer = bridge.getMappingBuffer();
  } catch (error) {
    if (typeof bridge.readRegion === 'function') return null;
    throw error;
  }
  const region = { bytes: new Uint8Array(buffer), data: new DataView(buffer) };
  regions.set(bridge, region);
  return region;
}

function slotHeader(slot) {
  if (slot !== 0 && slot !== 1) {
    throw withCode(new RangeError(`slot must be 0 or 1, not ${String(slot)}`), codes.invalidArgument);
  }
  return layout.regionHeaderSize + slot * layout.slotStride;
}

// The u32 field at `fieldOffset` of the slot header at `header`, from either
// kind of bridge.
function readLength(bridge, region, header, fieldOffset) {
  if (region) return region.data.getUint32(header + fieldOffset, true);
  const field = new Uint8Array(4);
  bridge.readRegion(header + fieldOffset, field);
  return new DataView(field.buffer).getUint32(0, true);
}

// The packet in `slot` of `bridge` (claim the slot first): a Uint8Array over
// the region itself where the host allows that (valid until the slot is
// answered), else a copy. Null when the peer's length exceeds the packet
// area (layout.maxPacketBytes) or the mapping: answer such a slot with
// answerSlot(bridge, slot, null, { state: layout.stateDropped }).
function readPacket(bridge, slot) {
  const header = slotHeader(slot);
  const region = regionOf(bridge);
  const start = header + layout.slotHeaderSize + layout.packetOffset;
  const length = readLength(bridge, region, header, layout.packetLengthOffset);
  if (length > layout.maxPacketBytes) return null;
  if (region) {
    if (start + length > region.bytes.byteLength) return null;
    return region.bytes.subarray(start, start + length);
  }
  const packet = new Uint8Array(length);
  try {
    bridge.readRegion(start, packet);
  } catch (error) {
    // Bytes outside the mapping: refused, as over the buffer.
    if (error instanceof RangeError) return null;
    throw error;
  }
  return packet;
}

// Answers `slot` of `bridge`: copies `result` (a TypedArray, DataView, Buffer
// or ArrayBuffer; null for none) into the result area, stores its length and
// `state` (layout.stateAnswered unless told), then sets the result-ready
// event unless `signal` is false. A result longer than layout.maxResultBytes
// is a RangeError, and nothing is written.
function answerSlot(bridge, slot, result, { state = layout.stateAnswered, signal = true } = {}) {
  const header = slotHeader(slot);
  let bytes;
  if (result === null || result === undefined) bytes = new Uint8Array(0);
  else if (ArrayBuffer.isView(result)) bytes = new Uint8Array(result.buffer, result.byteOffset, result.byteLength);
  else if (result instanceof ArrayBuffer) bytes = new Uint8Array(result);
  else {
    throw withCode(
      new TypeError('answerSlot: result must be a TypedArray, DataView, Buffer, ArrayBuffer or null'),
      codes.invalidArgument,
    );
  }
  if (bytes.byteLength > layout.maxResultBytes) {
    throw withCode(
      new RangeError(`answerSlot: ${bytes.byteLength} result bytes exceed the result area (${layout.maxResultBytes})`),
      codes.packetTooLong,
    );
  }
  const region = regionOf(bridge);
  const start = header + layout.slotHeaderSize + layout.resultOffset;
  const lengthField = new Uint8Array(4);
  new DataView(lengthField.buffer).setUint32(0, bytes.byteLength, true);
  if (region) {
    region.bytes.set(bytes, start);
    region.bytes.set(lengthField, header + layout.resultLengthOffset);
    region.bytes[header + layout.slotStateOffset] = state;
  } else {
    bridge.writeRegion(start, bytes);
    bridge.writeRegion(header + layout.resultLengthOffset, lengthField);
    bridge.writeRegion(header + layout.slotStateOffset, Uint8Array.of(state));
  }
  if (signal) bridge.signalResult(slot);
}

module.exports = { readPacket, answerSlot };
