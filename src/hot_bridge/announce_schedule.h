// When the watcher announces a ready slot again, and how long it may wait.
//
// Pure: every function takes the tick (milliseconds of the system tick
// counter) it reasons about and touches nothing but the records it is given,
// so the watcher thread only waits, reads the clock and the slot headers, and
// feeds the results in. All tick arithmetic is unsigned 64-bit: a difference
// taken across a wrap (or a clock that stepped back) reads as long elapsed.
#pragma once

#include <cstdint>
#include <span>

namespace qhb::announce {

// How a slot-ready post ended, as the watcher is told (the values are fixed).
enum class PostSlotReadyResult : std::uint8_t {
  Queued = 0,     // the notice is in the queue
  QueueFull = 1,  // nothing was queued; retry soon
  Failed = 2,     // refused for any other reason; the slot has been dropped
};

// The watcher's record of one slot, all zero when nothing is outstanding.
struct SlotNotice {
  std::uint64_t seenGeneration = 0;  // generation read right after the last attempt
  std::uint64_t lastPostTick = 0;    // tick of that attempt; 0: none outstanding
  bool lastPostQueued = false;       // it was queued (else refused as full)
};

constexpr std::uint32_t kLongestWaitMs = 250;
constexpr std::uint32_t kShortestWaitMs = 1;
constexpr std::uint64_t kReannounceAfterQueuedMs = 8;
constexpr std::uint64_t kRetryAfterQueueFullMs = 1;

// The time-out of the watcher's next wait at tick `now`: until the earliest
// re-announcement falls due, never more than 250 ms and never 0.
std::uint32_t WaitTimeoutMs(std::span<const SlotNotice> notices, std::uint64_t now);

// The sweep's decision for a slot found ready with `generation` at `now`. A
// generation other than the one last seen means another packet: the record
// starts afresh (and the new packet is due at once).
bool DueInSweep(SlotNotice& notice, std::uint64_t generation, std::uint64_t now);

// Records an announcement attempt that ended Queued or QueueFull at `tick`;
// `generation` is the slot's generation read right after it.
void RecordAnnouncement(SlotNotice& notice, PostSlotReadyResult result, std::uint64_t generation, std::uint64_t tick);

// A loop that serves the slots itself keeps one timer for its sweeps and
// restarts it only when the next sweep falls due sooner than the timer would
// fire: true then, with `due` the tick to fire at. `armedDue` is the tick the
// timer fires at, 0 when it is not running.
bool SweepSooner(std::span<const SlotNotice> notices, std::uint64_t now, std::uint64_t armedDue, std::uint64_t* due);

// The slot was found not ready (or has no header): nothing is outstanding.
void ClearNotice(SlotNotice& notice);

}  // namespace qhb::announce
