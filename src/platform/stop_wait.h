// A wait of the calling thread that another thread ends at once: the sleeps
// of a sampling thread, which stop() must not wait out, and on Linux the
// platform layer's own waits on a thread that watches it (an ICMP echo's
// wait for its answer). A condition on the monotonic clock on both
// platforms, Windows' own there (an SRW lock and a CONDITION_VARIABLE, which
// hold no kernel handle), so that a session holds nothing more than it did
// with plain sleeps. What a watch does differs by platform: posix/ and
// win/stop_wait.cpp.
#pragma once

#include <cstdint>

#include "platform/library/lock.h"
#include "platform/platform.h"

namespace qhb::platform {

class StopWait {
 public:
  StopWait() = default;
  StopWait(const StopWait&) = delete;
  StopWait& operator=(const StopWait&) = delete;

  // Waits `milliseconds`, or less once Stop has been called (then at once).
  void WaitMs(std::uint32_t milliseconds) {
    qhb::library::Hold hold(lock_);
    const std::uint64_t deadline = qhb::library::MonotonicCondition::NowNs() + std::uint64_t{milliseconds} * 1000000u;
    // Spurious wake-ups go back to waiting; the deadline ends the wait.
    while (!stopped_ && wake_.WaitUntil(lock_, deadline)) {
    }
  }

  // Ends every wait, now and later.
  void Stop() {
    {
      qhb::library::Hold hold(lock_);
      stopped_ = true;
      // Under the lock, so that once Unhook has returned no wake runs.
      if (hook_ != nullptr) hook_(hookContext_);
    }
    wake_.WakeAll();
  }

  // While a Watch lives, the platform's own waits on its thread watch this
  // stop: on Linux an ICMP echo's wait for its answer ends at once on Stop
  // (IcmpSendEcho2 then fails with ERROR_OPERATION_ABORTED). Windows'
  // synchronous echo cannot be ended; it runs to its time-out there.
  class Watch {
   public:
    explicit Watch(StopWait& stop);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    StopWait* previous_ = nullptr;
  };

  // For the platform layer: the stop the calling thread watches, or null
  // (always on Windows).
  static StopWait* Watched();
  // Runs wake(context) on Stop's thread when Stop is called, until Unhook;
  // false, with nothing hooked, when Stop was called already. One hook at a
  // time; neither may be called with a lock that `wake` takes.
  bool Hook(void (*wake)(void*), void* context) {
    qhb::library::Hold hold(lock_);
    if (stopped_) return false;
    hook_ = wake;
    hookContext_ = context;
    return true;
  }
  void Unhook() {
    qhb::library::Hold hold(lock_);
    hook_ = nullptr;
    hookContext_ = nullptr;
  }

 private:
  qhb::library::Lock lock_;
  qhb::library::MonotonicCondition wake_;
  void (*hook_)(void*) = nullptr;
  void* hookContext_ = nullptr;
  bool stopped_ = false;
};

}  // namespace qhb::platform
