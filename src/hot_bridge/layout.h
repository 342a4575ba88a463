// The shared region in C++: the add-on and the reference peer (tools/peer)
// read its layout and change its slot headers through peer/qhb_peer.h, the
// header peer authors take as it is, so that both sides build the same
// barriers and accesses from one definition. This header adds only what C++
// needs on top: the macros as typed constants, slot pointers bounded by the
// mapping, and the two accesses only the host makes (reading a generation,
// claiming or dropping a ready slot), under the same full barrier.
//
// The host reads only generation (slot header +0) and slotState (+27), and
// changes slotState only from ready, to claimed or dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qhb_peer.h"

namespace qhb::layout {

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

constexpr std::size_t SlotOffset(std::uint32_t slot) { return QHB_SLOT_OFFSET(slot); }

// The smallest view in which slot `slot`'s header lies whole; the host never
// serves a slot whose header ends beyond its mapping.
constexpr std::size_t MappingSizeForSlotHeader(std::uint32_t slot) { return QHB_MAPPING_SIZE_FOR_SLOT_HEADER(slot); }

inline std::uint8_t* SlotHeader(void* view, std::uint32_t slot) {
  return static_cast<std::uint8_t*>(view) + SlotOffset(slot);
}

inline std::uint8_t* SlotBody(void* view, std::uint32_t slot) { return SlotHeader(view, slot) + kSlotHeaderSize; }

// Slot `slot`'s header inside a view of `mappingSize` bytes, or null when the
// view is not mapped, the slot does not exist or its header would end beyond
// the mapping.
inline std::uint8_t* SlotHeaderAt(void* view, std::uint64_t mappingSize, std::uint32_t slot) {
  if (view == nullptr || slot >= kSlotCount) return nullptr;
  if (MappingSizeForSlotHeader(slot) > mappingSize) return nullptr;
  return SlotHeader(view, slot);
}

// After a full barrier, as qhb_read_state reads the state, so that it sees
// everything the peer published before it set an event.
inline std::uint64_t LoadGeneration(std::uint8_t* header) {
  qhb_full_barrier();
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(header + kGenerationOffset))
      .load(std::memory_order_seq_cst);
}

// The only way the host changes a slot: from ready to `to`, and only while
// the byte still holds ready. True when this call made the change.
inline bool SwapSlotStateFromReady(std::uint8_t* header, std::uint8_t to) {
  qhb_full_barrier();
  std::uint8_t expected = kStateReady;
  return std::atomic_ref<std::uint8_t>(header[kSlotStateOffset])
      .compare_exchange_strong(expected, to, std::memory_order_seq_cst);
}

// Little-endian u32 fields of the reference agreement. The host side is
// little-endian on every platform the add-on runs on.
inline std::uint32_t ReadU32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

inline void WriteU32(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, sizeof(value)); }

}  // namespace qhb::layout
