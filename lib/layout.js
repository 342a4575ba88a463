'use strict';
// The region's layout as a peer and the host's JavaScript see it: offsets
// and sizes in bytes, and the slot state values. peer/qhb_peer.h defines
// them for C; a test reads that header's definitions and checks every value
// here against the one of the same name (QHB_SLOT_STATE_OFFSET is
// slotStateOffset).
const layout = Object.freeze({
  regionHeaderSize: 0x40,
  slotCount: 2,
  slotHeaderSize: 0x60,
  slotBodySize: 0x60000,
  slotStride: 0x60060,
  regionSize: 0xc0100,
  generationOffset: 0,
  slotStateOffset: 27,
  // The reference agreement: the lengths in the slot header (u32,
  // little-endian), the packet and result areas in the slot body.
  packetLengthOffset: 8,
  resultLengthOffset: 12,
  packetOffset: 0,
  resultOffset: 0x30000,
  maxPacketBytes: 0x30000,
  maxResultBytes: 0x30000,
  stateReady: 1,
  stateClaimed: 2,
  stateAnswered: 3,
  stateDropped: 4,
});

module.exports = { layout };
