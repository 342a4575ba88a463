// A lock, a condition and a thread's identity for the platform library,
// over the system's own primitives: nothing here needs the C++ runtime, and
// each is usable from static zero-initialised storage, which is never
// destroyed.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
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
