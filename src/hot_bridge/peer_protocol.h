// The hot bridge's shared region, from the peer's side, for C++ peers and
// the add-on.
//
// The layout and the ordering rules are stated once, in peer/qhb_peer.h (the
// C peer library's header); the constants here are taken from its macros.
// This header adds the same operations in C++ (std::atomic_ref), which the
// reference peer (tools/peer) and the add-on use; a native test checks that
// they compile to the same instructions as the C header's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qhb_peer.h"

namespace qhb::peer {

constexpr std::size_t kRegionHeaderSize = QHB_REGION_HEADER_SIZE;
constexpr std::uint32_t kSlotCount = QHB_SLOT_COUNT;
constexpr std::size_t kSlotHeaderSize = QHB_SLOT_HEADER_SIZE;
constexpr std::size_t kSlotBodySize = QHB_SLOT_BODY_SIZE;
constexpr std::size_t kSlotStride = QHB_SLOT_STRIDE;
constexpr std::size_t kRegionSize = QHB_REGION_SIZE;

constexpr std::size_t kGenerationOffset = QHB_GENERATION_OFFSET;
constexpr std::size_t kSlotStateOffset = QHB_SLOT_STATE_OFFSET;

constexpr std::uint8_t kStateReady = QHB_STATE_READY;
constexpr std::uint8_t kStateClaimed = QHB_STATE_CLAIMED;
constexpr std::uint8_t kStateDropped = QHB_STATE_DROPPED;

// The reference agreement between the JavaScript side and the reference
// peers (see qhb_peer.h); the add-on never reads these.
constexpr std::size_t kPacketLengthOffset = QHB_PACKET_LENGTH_OFFSET;
constexpr std::size_t kResultLengthOffset = QHB_RESULT_LENGTH_OFFSET;
constexpr std::size_t kPacketOffset = QHB_PACKET_OFFSET;
constexpr std::size_t kResultOffset = QHB_RESULT_OFFSET;
constexpr std::size_t kMaxPacketBytes = QHB_MAX_PACKET_BYTES;
constexpr std::size_t kMaxResultBytes = QHB_MAX_RESULT_BYTES;
constexpr std::uint8_t kStateAnswered = QHB_STATE_ANSWERED;

static_assert(kSlotStride == 0x60060);
static_assert(kRegionSize == 0xC0100);
// The generation word is read as one aligned 64-bit atomic: every slot header
// starts on an 8-byte boundary of a page-aligned view.
static_assert((kRegionHeaderSize + kGenerationOffset) % 8 == 0 && kSlotStride % 8 == 0);
// Both values are shared between processes, so they must be lock-free.
static_assert(std::atomic_ref<std::uint8_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

constexpr std::size_t SlotOffset(std::uint32_t slot) {
  return kRegionHeaderSize + static_cast<std::size_t>(slot) * kSlotStride;
}

// The smallest view in which slot `slot`'s header lies whole; the host never
// announces a slot whose header ends beyond its mapping.
constexpr std::size_t MappingSizeForSlotHeader(std::uint32_t slot) { return SlotOffset(slot) + kSlotHeaderSize; }

inline std::uint8_t* SlotHeader(void* view, std::uint32_t slot) {
  return static_cast<std::uint8_t*>(view) + SlotOffset(slot);
}

inline std::uint8_t* SlotBody(void* view, std::uint32_t slot) { return SlotHeader(view, slot) + kSlotHeaderSize; }

inline void FullBarrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }

inline std::atomic_ref<std::uint8_t> SlotStateOf(std::uint8_t* header) {
  return std::atomic_ref<std::uint8_t>(header[kSlotStateOffset]);
}

inline std::atomic_ref<std::uint64_t> GenerationOf(std::uint8_t* header) {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(header + kGenerationOffset));
}

inline std::uint8_t ReadSlotState(std::uint8_t* header) {
  FullBarrier();
  return SlotStateOf(header).load(std::memory_order_seq_cst);
}

// Steps 3 and 4 of publishing in peer/qhb_peer.h, after the packet has been
// written; set the slot's packet-ready event next.
inline void PublishPacket(std::uint8_t* header, std::uint64_t generation) {
  FullBarrier();
  GenerationOf(header).store(generation, std::memory_order_seq_cst);
  FullBarrier();
  SlotStateOf(header).store(kStateReady, std::memory_order_seq_cst);
  FullBarrier();
}

// Little-endian u32 fields of the reference agreement. The host side is
// little-endian on every platform the add-on runs on.
inline std::uint32_t ReadU32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

inline void WriteU32(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, sizeof(value)); }

}  // namespace qhb::peer
