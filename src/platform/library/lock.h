// A lock, a condition and a thread's identity for the platform library,
// over the system's own primitives: nothing here needs the C++ runtime, and
// each is usable from static zero-initialised storage, which is never
// destroyed.
#pragma once

#include <cstdint>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <errno.h>
#include <pthread.h>
#include <time.h>
#endif

namespace qhb::library {

#ifdef _WIN32
class Lock {
 public:
  void Acquire() { AcquireSRWLockExclusive(&lock_); }
  void Release() { ReleaseSRWLockExclusive(&lock_); }
  SRWLOCK* native() { return &lock_; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

class Condition {
 public:
  void Wait(Lock& lock) { SleepConditionVariableSRW(&cond_, lock.native(), INFINITE, 0); }
  void WakeAll() { WakeAllConditionVariable(&cond_); }

 private:
  CONDITION_VARIABLE cond_ = CONDITION_VARIABLE_INIT;
};

// A condition whose waits may end at a deadline on the monotonic clock
// (in nanoseconds, as NowNs reads it).
class MonotonicCondition {
 public:
  static std::uint64_t NowNs() { return GetTickCount64() * 1000000u; }
  // False once `deadlineNs` has passed; true on a wake, which may be spurious.
  bool WaitUntil(Lock& lock, std::uint64_t deadlineNs) {
    const std::uint64_t now = NowNs();
    if (now >= deadlineNs) return false;
    const std::uint64_t leftMs = (deadlineNs - now + 999999u) / 1000000u;
    const DWORD wait = leftMs >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(leftMs);
    return SleepConditionVariableSRW(&cond_, lock.native(), wait, 0) != 0 || NowNs() < deadlineNs;
  }
  void Wait(Lock& lock) { SleepConditionVariableSRW(&cond_, lock.native(), INFINITE, 0); }
  void WakeOne() { WakeConditionVariable(&cond_); }
  void WakeAll() { WakeAllConditionVariable(&cond_); }

 private:
  CONDITION_VARIABLE cond_ = CONDITION_VARIABLE_INIT;
};

struct ThreadId {
  DWORD id = 0;
  bool valid = false;
  static ThreadId Current() { return ThreadId{GetCurrentThreadId(), true}; }
  bool IsCurrent() const { return valid && id == GetCurrentThreadId(); }
};
#else
class Lock {
 public:
  void Acquire() { pthread_mutex_lock(&mutex_); }
  void Release() { pthread_mutex_unlock(&mutex_); }
  pthread_mutex_t* native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

class Condition {
 public:
  void Wait(Lock& lock) { pthread_cond_wait(&cond_, lock.native()); }
  void WakeAll() { pthread_cond_broadcast(&cond_); }

 private:
  pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;
};

// A condition whose waits may end at a deadline on the monotonic clock (in
// nanoseconds, as NowNs reads it), which a change of the system's time does
// not move. The clock is set when it is made, so, unlike Condition, it is
// not for static storage. Its own set-up rather than the C++ library's:
// std::condition_variable's timed waits call pthread_cond_clockwait, which
// needs glibc 2.30, and the prebuilt binaries run from glibc 2.28 on.
class MonotonicCondition {
 public:
  MonotonicCondition() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&cond_, &attributes);
    pthread_condattr_destroy(&attributes);
  }
  ~MonotonicCondition() { pthread_cond_destroy(&cond_); }
  MonotonicCondition(const MonotonicCondition&) = delete;
  MonotonicCondition& operator=(const MonotonicCondition&) = delete;

  static std::uint64_t NowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
  }
  // False once `deadlineNs` has passed; true on a wake, which may be spurious.
  bool WaitUntil(Lock& lock, std::uint64_t deadlineNs) {
    timespec deadline;
    const std::uint64_t seconds = deadlineNs / 1000000000u;
    deadline.tv_sec = static_cast<time_t>(seconds > INT32_MAX ? INT32_MAX : seconds);
    deadline.tv_nsec = static_cast<long>(deadlineNs % 1000000000u);
    return pthread_cond_timedwait(&cond_, lock.native(), &deadline) != ETIMEDOUT;
  }
  void Wait(Lock& lock) { pthread_cond_wait(&cond_, lock.native()); }
  void WakeOne() { pthread_cond_signal(&cond_); }
  void WakeAll() { pthread_cond_broadcast(&cond_); }

 private:
  pthread_cond_t cond_;
};

struct ThreadId {
  pthread_t id{};
  bool valid = false;
  static ThreadId Current() { return ThreadId{pthread_self(), true}; }
  bool IsCurrent() const { return valid && pthread_equal(id, pthread_self()) != 0; }
};
#endif

class Hold {
 public:
  explicit Hold(Lock& lock) : lock_(lock) { lock_.Acquire(); }
  ~Hold() { lock_.Release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Lock& lock_;
};

}  // namespace qhb::library
