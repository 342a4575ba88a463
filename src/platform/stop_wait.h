// A wait of the calling thread that another thread ends at once: the sleeps
// of a sampling thread, which stop() must not wait out. A condition variable
// on both platforms, Windows' own there (an SRW lock and a
// CONDITION_VARIABLE, which hold no kernel handle), so that a session holds
// nothing more than it did with plain sleeps.
#pragma once

#include <cstdint>

#include "platform/platform.h"

#ifndef _WIN32
#include <chrono>
#include <condition_variable>
#include <mutex>
#endif

namespace qhb::platform {

class StopWait {
 public:
  StopWait() = default;
  StopWait(const StopWait&) = delete;
  StopWait& operator=(const StopWait&) = delete;

  // Waits `milliseconds`, or less once Stop has been called (then at once).
  void WaitMs(std::uint32_t milliseconds) {
#ifdef _WIN32
    AcquireSRWLockExclusive(&lock_);
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    for (ULONGLONG now = GetTickCount64(); !stopped_ && now < deadline; now = GetTickCount64()) {
      SleepConditionVariableSRW(&wake_, &lock_, static_cast<DWORD>(deadline - now), 0);
    }
    ReleaseSRWLockExclusive(&lock_);
#else
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopped_; });
#endif
  }

  // Ends every wait, now and later.
  void Stop() {
#ifdef _WIN32
    AcquireSRWLockExclusive(&lock_);
    stopped_ = true;
    ReleaseSRWLockExclusive(&lock_);
    WakeAllConditionVariable(&wake_);
#else
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
#endif
  }

 private:
#ifdef _WIN32
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE wake_ = CONDITION_VARIABLE_INIT;
#else
  std::mutex mutex_;
  std::condition_variable wake_;
#endif
  bool stopped_ = false;
};

}  // namespace qhb::platform
