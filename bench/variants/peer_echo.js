'use strict';
// What the bridge's variants, (b) and (w), share with the reference peer's
// echo command: its options, and the answer of its checksum agreement.
//
// With --bytes the peer publishes packets that may fill the whole slot body,
// so the checksum goes to a free header field (+16) and its length, 4, to +12
// (see `Echo` in tools/peer/peer.cpp).
const { checksum } = require('./common');
const { layout, slotOffset, bodyOffset } = require('../../test/js/support/peer');

const TIMEOUT_MS = 10000;
const PACKET_BYTES = 8;
const CHECKSUM_HEADER_OFFSET = 16;

// Peer.echo's options for `count` round trips through `slot`, with the
// variant's --bytes and --idle-ms; `samples` asks for every round trip's time.
function echoOptions(count, slot, args, samples) {
  return {
    count,
    slots: slot,
    bytes: args.bytes || PACKET_BYTES,
    timeoutMs: TIMEOUT_MS,
    samples,
    checksum: Boolean(args.bytes),
    idleMs: args.idleMs || 0,
  };
}

// Answers the packet in `slot` of `view` (a Uint8Array over the region) with
// its checksum, computed over a typed-array view of the packet in place.
function answerChecksum(view, slot) {
  const data = new DataView(view.buffer, view.byteOffset, view.byteLength);
  const length = data.getUint32(slotOffset(slot) + layout.packetLengthOffset, true);
  const start = bodyOffset(slot) + layout.packetOffset;
  data.setUint32(slotOffset(slot) + CHECKSUM_HEADER_OFFSET, checksum(view.subarray(start, start + length)), true);
  data.setUint32(slotOffset(slot) + layout.resultLengthOffset, 4, true);
  view[slotOffset(slot) + layout.slotStateOffset] = layout.stateAnswered;
}

// Throws unless the peer saw every one of `expected` echoes come back right;
// answers their number.
function checkEchoes(reply, expected) {
  const wrong = reply.mismatches + reply.drops + reply.timeouts;
  if (reply.ok !== expected || wrong !== 0) {
    throw new Error(
      `echo mismatch: ${reply.ok} of ${expected} echoes right ` +
        `(${reply.mismatches} wrong, ${reply.drops} dropped, ${reply.timeouts} timed out)`,
    );
  }
  return reply.ok;
}

// Where a deliberately wrong answer is made, to prove that the peer's check bites.
function answerByteOffset(slot, args) {
  return args.bytes ? slotOffset(slot) + CHECKSUM_HEADER_OFFSET : bodyOffset(slot) + layout.resultOffset;
}

module.exports = { TIMEOUT_MS, echoOptions, answerChecksum, answerByteOffset, checkEchoes };
