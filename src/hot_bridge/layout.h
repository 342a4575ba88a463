// Where the native side finds the slot headers in the shared region, and how
// it reads and changes them. The region is a format shared with the peer
// process; its constants live in peer/qhb_peer.h, the header peer authors
// take as it is, so that both sides read them from one place.
//
// The native side reads only generation (slot header +0) and slotState (+27),
// and changes slotState only from ready, to claimed or dropped.
#pragma once

#include <cstdint>

#include "hot_bridge/peer_protocol.h"

namespace qhb::layout {

using peer::FullBarrier;
using peer::kGenerationOffset;
using peer::kRegionHeaderSize;
using peer::kSlotBodySize;
using peer::kSlotCount;
using peer::kSlotHeaderSize;
using peer::kSlotStateOffset;
using peer::kSlotStride;
using peer::kStateClaimed;
using peer::kStateDropped;
using peer::kStateReady;

// Slot `slot`'s header inside a view of `mappingSize` bytes, or null when the
// view is not mapped, the slot does not exist or its header would end beyond
// the mapping.
inline std::uint8_t* SlotHeaderAt(void* view, std::uint64_t mappingSize, std::uint32_t slot) {
  if (view == nullptr || slot >= kSlotCount) return nullptr;
  if (peer::MappingSizeForSlotHeader(slot) > mappingSize) return nullptr;
  return peer::SlotHeader(view, slot);
}

// Each read is preceded by a full barrier, so it sees everything the peer
// published before it set an event.
inline std::uint8_t LoadSlotState(std::uint8_t* header) { return peer::ReadSlotState(header); }

inline std::uint64_t LoadGeneration(std::uint8_t* header) {
  FullBarrier();
  return peer::GenerationOf(header).load(std::memory_order_seq_cst);
}

// The only way the native side changes a slot: from ready to `to`, and only
// while the byte still holds ready. True when this call made the change.
inline bool SwapSlotStateFromReady(std::uint8_t* header, std::uint8_t to) {
  FullBarrier();
  std::uint8_t expected = kStateReady;
  return peer::SlotStateOf(header).compare_exchange_strong(expected, to, std::memory_order_seq_cst);
}

}  // namespace qhb::layout
