// The hot bridge's shared region, from the peer's side.
//
// This header is self-contained (C++20, standard library only) so that a peer
// author can copy it into their own program as it is. The add-on builds its
// own view of the region from the same constants.
//
//   offset 0x00000  region header, 64 bytes       (free for the peer and JS)
//   offset 0x00040  slot 0: 96-byte header + 393,216-byte body
//   offset 0x600A0  slot 1: the same
//   region holding both slots whole: 0xC0100 bytes
//
//   slot header, offsets from the slot's start:
//     +0   generation  u64, little-endian: a change marker for the packet
//     +8   .. +26      free (the reference agreement below uses +8 and +12)
//     +27  slotState   u8:  1 ready, 2 claimed, 4 dropped, others not ready
//     +28  .. +95      free
//
// Publishing a packet into slot i (the order matters):
//   1. own the slot: it is not ready, and by your agreement with the
//      JavaScript side nobody works on it any more (in the reference
//      agreement below: the previous packet's result-ready event has fired);
//   2. write the packet bytes and any header fields of your agreement;
//   3. store a generation different from the one the slot held while it was
//      last ready (PublishPacket does 3 and 4 with the barriers between);
//   4. store 1 in slotState, with a full barrier before and after;
//   5. set slot i's packet-ready event (an auto-reset event).
// The host's watcher reads slotState when the event wakes it, so state 1
// must be stored before the event is set; a slot stored ready without an
// event is still found by the watcher's sweep, at most 250 ms later.
//
// Waiting for the answer: wait on slot i's result-ready event, then read
// slotState after a full barrier (ReadSlotState): 4 means the host dropped
// the packet unanswered (its notice could not be delivered, as when the
// host's JavaScript environment ends); anything else means the JavaScript
// side answered, and the result is whatever it wrote by your agreement.
//
// While a slot stays ready the peer may replace its packet, but then it must
// change generation, so that the host announces the new packet at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qhb::peer {

constexpr std::size_t kRegionHeaderSize = 0x40;
constexpr std::uint32_t kSlotCount = 2;
constexpr std::size_t kSlotHeaderSize = 0x60;
constexpr std::size_t kSlotBodySize = 0x60000;
constexpr std::size_t kSlotStride = kSlotHeaderSize + kSlotBodySize;  // 0x60060
constexpr std::size_t kRegionSize = kRegionHeaderSize + kSlotCount * kSlotStride;  // 0xC0100

constexpr std::size_t kGenerationOffset = 0;
constexpr std::size_t kSlotStateOffset = 27;

constexpr std::uint8_t kStateReady = 1;
constexpr std::uint8_t kStateClaimed = 2;
constexpr std::uint8_t kStateDropped = 4;

// The reference agreement between the JavaScript side and the reference peer
// (tools/peer). The add-on never reads these; another peer may agree on
// something else with its JavaScript side.
//   slot header +8   u32 packetLength: bytes of the packet at body offset 0
//   slot header +12  u32 resultLength: bytes of the result at kResultOffset
//   body +0          the packet
//   body +0x30000    the result
//   slotState 3      answered: stored by JavaScript before signalResult
constexpr std::size_t kPacketLengthOffset = 8;
constexpr std::size_t kResultLengthOffset = 12;
constexpr std::size_t kPacketOffset = 0;
constexpr std::size_t kResultOffset = 0x30000;
constexpr std::size_t kMaxPacketBytes = kResultOffset - kPacketOffset;
constexpr std::size_t kMaxResultBytes = kSlotBodySize - kResultOffset;
constexpr std::uint8_t kStateAnswered = 3;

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
constexpr std::size_t MappingSizeForSlotHeader(std::uint32_t slot) {
  return SlotOffset(slot) + kSlotHeaderSize;
}

inline std::uint8_t* SlotHeader(void* view, std::uint32_t slot) {
  return static_cast<std::uint8_t*>(view) + SlotOffset(slot);
}

inline std::uint8_t* SlotBody(void* view, std::uint32_t slot) {
  return SlotHeader(view, slot) + kSlotHeaderSize;
}

inline void FullBarrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }

inline std::atomic_ref<std::uint8_t> SlotStateOf(std::uint8_t* header) {
  return std::atomic_ref<std::uint8_t>(header[kSlotStateOffset]);
}

inline std::atomic_ref<std::uint64_t> GenerationOf(std::uint8_t* header) {
  return std::atomic_ref<std::uint64_t>(
      *reinterpret_cast<std::uint64_t*>(header + kGenerationOffset));
}

inline std::uint8_t ReadSlotState(std::uint8_t* header) {
  FullBarrier();
  return SlotStateOf(header).load(std::memory_order_seq_cst);
}

// Steps 3 and 4 above, after the packet has been written; set the slot's
// packet-ready event next.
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
