// A wait of the calling thread that another thread ends at once: the sleeps
// of a sampling thread, which stop() must not wait out, and on Linux the
// platform layer's own waits on a thread that watches it (an ICMP echo's
// wait for its answer). A condition variable
// on both platforms, Windows' own there (an SRW lock and a
// CONDITION_VARIABLE, which hold no kernel handle), so that a session holds
// nothing more than it did with plain sleeps. On Linux a pthread condition
// variable on the monotonic clock: std::condition_variable's timed waits
// call pthread_cond_clockwait, which needs glibc 2.30, and the prebuilt
// binaries run from glibc 2.28 on.
#pragma once

#include <cstdint>

#include "platform/platform.h"

#ifndef _WIN32
#include <pthread.h>
#include <time.h>
#endif

namespace qhb::platform {

class StopWait {
 public:
#ifdef _WIN32
  StopWait() = default;
#else
  StopWait() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&wake_, &attributes);
    pthread_condattr_destroy(&attributes);
  }
  ~StopWait() {
    pthread_cond_destroy(&wake_);
    pthread_mutex_destroy(&mutex_);
  }
#endif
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
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&mutex_);
    // Spurious wake-ups go back to waiting; ETIMEDOUT ends the wait.
    while (!stopped_ && pthread_cond_timedwait(&wake_, &mutex_, &deadline) == 0) {
    }
    pthread_mutex_unlock(&mutex_);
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
    pthread_mutex_lock(&mutex_);
    stopped_ = true;
    // Under the lock, so that once Unhook has returned no wake runs.
    if (hook_ != nullptr) hook_(hookContext_);
    pthread_mutex_unlock(&mutex_);
    pthread_cond_broadcast(&wake_);
#endif
  }

  // While a Watch lives, the platform's own waits on its thread watch this
  // stop: on Linux an ICMP echo's wait for its answer ends at once on Stop
  // (IcmpSendEcho2 then fails with ERROR_OPERATION_ABORTED). Windows'
  // synchronous echo cannot be ended; it runs to its time-out there.
  class Watch {
   public:
    explicit Watch(StopWait& stop) {
#ifndef _WIN32
      previous_ = watched_;
      watched_ = &stop;
#else
      (void)stop;
#endif
    }
    ~Watch() {
#ifndef _WIN32
      watched_ = previous_;
#endif
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
#ifndef _WIN32
    StopWait* previous_ = nullptr;
#endif
  };

#ifndef _WIN32
  // For the platform layer: the stop the calling thread watches, or null.
  static StopWait* Watched() { return watched_; }
  // Runs wake(context) on Stop's thread when Stop is called, until Unhook;
  // false, with nothing hooked, when Stop was called already. One hook at a
  // time; neither may be called with a lock that `wake` takes.
  bool Hook(void (*wake)(void*), void* context) {
    pthread_mutex_lock(&mutex_);
    const bool hooked = !stopped_;
    if (hooked) {
      hook_ = wake;
      hookContext_ = context;
    }
    pthread_mutex_unlock(&mutex_);
    return hooked;
  }
  void Unhook() {
    pthread_mutex_lock(&mutex_);
    hook_ = nullptr;
    hookContext_ = nullptr;
    pthread_mutex_unlock(&mutex_);
  }
#endif

 private:
#ifdef _WIN32
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE wake_ = CONDITION_VARIABLE_INIT;
#else
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake_;
  void (*hook_)(void*) = nullptr;
  void* hookContext_ = nullptr;
  static inline thread_local StopWait* watched_ = nullptr;
#endif
  bool stopped_ = false;
};

}  // namespace qhb::platform
