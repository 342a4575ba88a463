'use strict';
// The agreement host.js and peer.js share, on the reference agreement's
// fields (the package's layout): a frame's bytes follow from its number, and
// the answer is every byte of the frame inverted, as long again.
const { layout } = require('../..');

const byteOf = (frame, i) => (frame * 31 + i * 7) & 0xff;

function fillFrame(view, offset, frame, length) {
  for (let i = 0; i < length; i++) view[offset + i] = byteOf(frame, i);
}

// The host's half: read the packet where it lies, write its answer into the
// result area, store its length and state answered.
function answerFrame(view, slot) {
  const header = layout.regionHeaderSize + slot * layout.slotStride;
  const body = header + layout.slotHeaderSize;
  const data = new DataView(view.buffer, view.byteOffset, view.byteLength);
  const length = Math.min(data.getUint32(header + layout.packetLengthOffset, true), layout.maxResultBytes);
  const packet = view.subarray(body + layout.packetOffset, body + layout.packetOffset + length);
  const answer = view.subarray(body + layout.resultOffset, body + layout.resultOffset + length);
  for (let i = 0; i < length; i++) answer[i] = ~packet[i] & 0xff;
  data.setUint32(header + layout.resultLengthOffset, length, true);
  view[header + layout.slotStateOffset] = layout.stateAnswered;
}

// The peer's check of the answer to frame number `frame`.
function answerMatches(view, peer, slot, frame) {
  const length = peer.resultLength(slot);
  if (length !== layout.maxPacketBytes) return false;
  const offset = peer.resultOffset(slot);
  for (let i = 0; i < length; i++) {
    if (view[offset + i] !== (~byteOf(frame, i) & 0xff)) return false;
  }
  return true;
}

module.exports = { fillFrame, answerFrame, answerMatches };
