// Where the native side finds the slot headers in the shared region, and how
// it reads and changes them. The region is a format shared with the peer
// process; the offsets here are binding. See README, "Shared region".
//
//   0x00000  region header (64 bytes, not touched natively)
//   0x00040  slot 0: 96-byte header, then 393,216 bytes of body
//   0x600A0  slot 1: the same
//
//   slot header:  +0  generation  u64, change marker, read only
//                 +27 slotState   u8, 1 ready, 2 claimed, 4 dropped
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qhb::layout {

constexpr std::size_t kRegionHeaderSize = 0x40;
constexpr std::size_t kSlotStride = 0x60060;
constexpr std::size_t kSlotHeaderSize = 0x60;
constexpr std::size_t kSlotBodySize = 0x60000;
constexpr std::uint32_t kSlotCount = 2;
constexpr std::size_t kGenerationOffset = 0;
constexpr std::size_t kSlotStateOffset = 27;

constexpr std::uint8_t kStateReady = 1;
constexpr std::uint8_t kStateClaimed = 2;
constexpr std::uint8_t kStateDropped = 4;

static_assert(kSlotStride == kSlotHeaderSize + kSlotBodySize);
static_assert(kRegionHeaderSize + kSlotCount * kSlotStride == 0xC0100);
// The generation word is read with one aligned 64-bit load: every slot header
// starts on an 8-byte boundary of a page-aligned view.
static_assert((kRegionHeaderSize + kGenerationOffset) % 8 == 0 && kSlotStride % 8 == 0);
// Both values are shared with another process, so they must be lock-free.
static_assert(std::atomic_ref<std::uint8_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

constexpr std::size_t SlotHeaderOffset(std::uint32_t slot) {
  return kRegionHeaderSize + static_cast<std::size_t>(slot) * kSlotStride;
}

// Slot `slot`'s header inside a view of `mappingSize` bytes, or null when the
// view is not mapped, the slot does not exist or its header would end beyond
// the mapping.
inline std::uint8_t* SlotHeaderAt(void* view, std::uint64_t mappingSize, std::uint32_t slot) {
  if (view == nullptr || slot >= kSlotCount) return nullptr;
  if (SlotHeaderOffset(slot) + kSlotHeaderSize > mappingSize) return nullptr;
  return static_cast<std::uint8_t*>(view) + SlotHeaderOffset(slot);
}

inline void FullBarrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Each read is preceded by a full barrier, so it sees everything the peer
// published before it set an event.
inline std::uint8_t LoadSlotState(std::uint8_t* header) {
  FullBarrier();
  return std::atomic_ref<std::uint8_t>(header[kSlotStateOffset]).load(std::memory_order_seq_cst);
}

inline std::uint64_t LoadGeneration(std::uint8_t* header) {
  FullBarrier();
  auto* word = reinterpret_cast<std::uint64_t*>(header + kGenerationOffset);
  return std::atomic_ref<std::uint64_t>(*word).load(std::memory_order_seq_cst);
}

// The only way the native side changes a slot: from ready to `to`, and only
// while the byte still holds ready. True when this call made the change.
inline bool SwapSlotStateFromReady(std::uint8_t* header, std::uint8_t to) {
  FullBarrier();
  std::uint8_t expected = kStateReady;
  return std::atomic_ref<std::uint8_t>(header[kSlotStateOffset])
      .compare_exchange_strong(expected, to, std::memory_order_seq_cst);
}

}  // namespace qhb::layout
