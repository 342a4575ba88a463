/*
 * Decides when a ready slot is announced again and how long the next wait may last.
 * RecordAnnouncement stamps a slot's record after an attempt, DueInSweep weighs that record
 * against the slot's present generation, and WaitTimeoutMs turns the outstanding records into one
 * time-out, which SweepSooner makes into a tick for a timer.
 */
#include "hot_bridge/announce_schedule.h"

#include <algorithm>

namespace qhb::announce {

namespace {

std::uint64_t IntervalMs(const SlotNotice& notice) {
  return notice.lastPostQueued ? kReannounceAfterQueuedMs : kRetryAfterQueueFullMs;
}

}  // namespace

std::uint32_t WaitTimeoutMs(std::span<const SlotNotice> notices, std::uint64_t now) {
  std::uint64_t timeout = kLongestWaitMs;
  for (const SlotNotice& notice : notices) {
    if (notice.lastPostTick == 0) continue;
    const std::uint64_t interval = IntervalMs(notice);
    // A notice queued at tick 100 and looked at in tick 103 has 3 ms elapsed and 5 of its 8 ms
    // remaining, so the wait is at most 5 ms.
    const std::uint64_t elapsed = now - notice.lastPostTick;
    // A re-announcement already due still waits the shortest time: a wait of
    // 0 would turn the watcher into a busy loop while JavaScript is slow.
    const std::uint64_t remaining = elapsed >= interval ? kShortestWaitMs : interval - elapsed;
    timeout = std::min(timeout, remaining);
  }
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(timeout, kShortestWaitMs));
}

bool DueInSweep(SlotNotice& notice, std::uint64_t generation, std::uint64_t now) {
  if (generation != notice.seenGeneration) {
    notice.seenGeneration = generation;
    notice.lastPostTick = 0;
    notice.lastPostQueued = false;
  }
  const std::uint64_t elapsed = now - notice.lastPostTick;
  if (notice.lastPostQueued) return elapsed >= kReannounceAfterQueuedMs;
  return notice.lastPostTick == 0 || elapsed >= kRetryAfterQueueFullMs;
}

void RecordAnnouncement(SlotNotice& notice, PostSlotReadyResult result, std::uint64_t generation, std::uint64_t tick) {
  notice.seenGeneration = generation;
  notice.lastPostTick = tick;
  notice.lastPostQueued = result == PostSlotReadyResult::Queued;
}

bool SweepSooner(std::span<const SlotNotice> notices, std::uint64_t now, std::uint64_t armedDue, std::uint64_t* due) {
  *due = now + WaitTimeoutMs(notices, now);
  // An equal due tick leaves the running timer alone.
  return armedDue == 0 || *due < armedDue;
}

void ClearNotice(SlotNotice& notice) { notice = SlotNotice{}; }

}  // namespace qhb::announce
