// What the eventfd watchdog decides about one call slot at each of its
// scans, as pure code: the scan gives what it read, this says what to do.
#pragma once

#include <cstdint>

namespace qhb::library {

// A call in flight, as the calling thread publishes it in its slot: 0 for
// none, else sequence << 33 | direction << 32 | descriptor.
enum class CallDirection : std::uint32_t { Write = 0, Read = 1 };

constexpr std::uint64_t kSequenceMask = (std::uint64_t{1} << 31) - 1;

constexpr std::uint64_t CallWord(std::uint64_t sequence, CallDirection direction, int fd) {
  return ((sequence & kSequenceMask) << 33) | (static_cast<std::uint64_t>(direction) << 32) |
         static_cast<std::uint32_t>(fd);
}
constexpr int CallFd(std::uint64_t word) { return static_cast<int>(word & 0x7fffffffu); }
constexpr CallDirection CallDirectionOf(std::uint64_t word) { return static_cast<CallDirection>((word >> 32) & 1u); }

enum class SlotVerdict {
  Idle,     // no call in flight
  Watch,    // a call in flight: look again soon
  Examine,  // the same call as at the previous scan: see whether it waits on the counter
};

// One scan of one slot: `seen` is what the previous scan found there (the
// watchdog's own memory of the slot), `now` what this scan reads.
inline SlotVerdict ScanSlot(std::uint64_t& seen, std::uint64_t now) {
  if (now == 0) {
    seen = 0;
    return SlotVerdict::Idle;
  }
  if (now != seen) {
    seen = now;
    return SlotVerdict::Watch;
  }
  return SlotVerdict::Examine;
}

// Whether a call found in flight at two scans waits on the counter: a write
// can wait only while the counter is too full for it (no POLLOUT), a read
// only while it is empty (no POLLIN). A call whose descriptor is ready is
// running, preempted or about to return, and is left alone.
inline bool WaitsOnCounter(CallDirection direction, bool readable, bool writable) {
  return direction == CallDirection::Write ? !writable : !readable;
}

// How long the watchdog sleeps after a scan: a short look-again while any
// call is being watched, else the idle period; and whether it may stop
// polling: no bridge open and nothing seen in flight for a while. A process
// that makes calls without a bridge (a peer built on this layer) would
// otherwise wake the watchdog at nearly every call, since a scan seldom
// catches a short call in flight; lingering, it is woken about once a second
// at most. `idleScans` counts the scans in a row that found nothing.
struct ScanPlan {
  std::uint64_t sleepNs;
  bool mayStop;
};

constexpr std::uint64_t kIdlePeriodNs = 10'000'000;  // at most 100 wake-ups a second
constexpr std::uint64_t kLookAgainNs = 1'000'000;
constexpr unsigned kLingerScans = 100;  // about a second of idle periods

inline ScanPlan PlanAfterScan(unsigned inFlight, unsigned holders, unsigned idleScans) {
  if (inFlight > 0) return ScanPlan{kLookAgainNs, false};
  return ScanPlan{kIdlePeriodNs, holders == 0 && idleScans >= kLingerScans};
}

}  // namespace qhb::library
