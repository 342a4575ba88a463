// The eventfd watchdog: its decisions as pure code, then what it does to
// calls that a peer makes wait (a full counter under a write, an empty one
// under a read), with no signal and no timer anywhere.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "emulation.h"
#include "platform/library/watch_logic.h"

namespace {

using qhb::library::CallDirection;
using qhb::library::SlotVerdict;

constexpr std::uint64_t kCeiling = 0xfffffffffffffffeull;

qhb_watch_counts Counts() {
  qhb_watch_counts counts{};
  qhb_watch_get_counts(&counts);
  return counts;
}

// A blocking eventfd, as a peer that cleared O_NONBLOCK leaves it.
int PeerEventfd(std::uint64_t count) {
  const int fd = eventfd(0, EFD_CLOEXEC);
  if (fd >= 0 && count != 0) {
    if (write(fd, &count, sizeof(count)) != static_cast<ssize_t>(sizeof(count))) return -1;
  }
  return fd;
}

std::uint64_t Drain(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::uint64_t count = 0;
  if (read(fd, &count, sizeof(count)) != static_cast<ssize_t>(sizeof(count))) count = 0;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return count;
}

void Forget(int fd) {
  qhb_descriptor_forget(fd);
  close(fd);
}

TEST(WatchLogic, AWordRoundTripsItsDescriptorAndDirection) {
  for (const CallDirection direction : {CallDirection::Write, CallDirection::Read}) {
    for (const int fd : {0, 1, 1023, 0x7fffffff}) {
      const std::uint64_t word = qhb::library::CallWord(12345, direction, fd);
      EXPECT_NE(word, 0u);
      EXPECT_EQ(qhb::library::CallFd(word), fd);
      EXPECT_EQ(qhb::library::CallDirectionOf(word), direction);
    }
  }
  // Two calls on one descriptor differ by their sequence numbers.
  EXPECT_NE(qhb::library::CallWord(1, CallDirection::Write, 7), qhb::library::CallWord(2, CallDirection::Write, 7));
}

TEST(WatchLogic, OnlyTheSameCallSeenTwiceIsExamined) {
  const std::uint64_t a = qhb::library::CallWord(1, CallDirection::Write, 9);
  const std::uint64_t b = qhb::library::CallWord(2, CallDirection::Write, 9);
  struct Step {
    std::uint64_t read;
    SlotVerdict verdict;
  };
  // One slot over successive scans.
  const Step steps[] = {
      {0, SlotVerdict::Idle},    {a, SlotVerdict::Watch}, {a, SlotVerdict::Examine},
      {a, SlotVerdict::Examine}, {b, SlotVerdict::Watch},  // a new call on the same descriptor starts afresh
      {0, SlotVerdict::Idle},    {b, SlotVerdict::Watch},  // and so does one after an idle scan
  };
  std::uint64_t seen = 0;
  for (const Step& step : steps) EXPECT_EQ(qhb::library::ScanSlot(seen, step.read), step.verdict);
}

TEST(WatchLogic, ACallWaitsOnlyWhileItsDescriptorIsNotReadyForIt) {
  struct Case {
    CallDirection direction;
    bool readable;
    bool writable;
    bool waits;
  };
  const Case cases[] = {
      {CallDirection::Write, true, false, true},  // counter full
      {CallDirection::Write, true, true, false},  // room: preempted, or returning
      {CallDirection::Read, false, true, true},   // counter empty
      {CallDirection::Read, true, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qhb::library::WaitsOnCounter(c.direction, c.readable, c.writable), c.waits);
  }
}

TEST(WatchLogic, ItLooksAgainSoonWhileACallIsInFlightAndStopsOnlyWithNothingOpenForAWhile) {
  using qhb::library::kLingerScans;
  using qhb::library::PlanAfterScan;
  struct Case {
    unsigned inFlight, holders, idleScans;
    std::uint64_t sleepNs;
    bool mayStop;
  };
  const Case cases[] = {
      {1, 0, 0, qhb::library::kLookAgainNs, false},
      {1, 3, 0, qhb::library::kLookAgainNs, false},
      {0, 2, kLingerScans, qhb::library::kIdlePeriodNs, false},  // a bridge is open
      {0, 0, 1, qhb::library::kIdlePeriodNs, false},             // lingers
      {0, 0, kLingerScans - 1, qhb::library::kIdlePeriodNs, false},
      {0, 0, kLingerScans, qhb::library::kIdlePeriodNs, true},
  };
  for (const Case& c : cases) {
    const qhb::library::ScanPlan plan = PlanAfterScan(c.inFlight, c.holders, c.idleScans);
    EXPECT_EQ(plan.sleepNs, c.sleepNs) << c.inFlight << " " << c.holders << " " << c.idleScans;
    EXPECT_EQ(plan.mayStop, c.mayStop) << c.inFlight << " " << c.holders << " " << c.idleScans;
  }
  // Idle with bridges open: at most 100 wake-ups a second.
  EXPECT_GE(qhb::library::kIdlePeriodNs, 10'000'000u);
}

// A write to a full counter: the watchdog takes the count, the write adds
// its one; the descriptor is remembered, so the next write to it, full
// again, is told by poll that the event is set and does not wait at all.
TEST(EventfdWatchdog, AWriteToAFullCounterEndsWithTheEventSetAndTheDescriptorRemembered) {
  const int fd = PeerEventfd(kCeiling);
  ASSERT_GE(fd, 0);
  const std::uint64_t before = Counts().writes_rescued;
  EXPECT_EQ(qhb_eventfd_add_one(fd, QHB_EVENTFD_WATCHDOG), 0);
  EXPECT_EQ(Counts().writes_rescued, before + 1);
  EXPECT_EQ(Drain(fd), 1u);
  EXPECT_NE(qhb_descriptor_flags(fd) & QHB_DESCRIPTOR_FOUND_FULL, 0u);

  std::uint64_t ceiling = kCeiling;
  ASSERT_EQ(write(fd, &ceiling, sizeof(ceiling)), 8);
  EXPECT_EQ(qhb_eventfd_add_one(fd, QHB_EVENTFD_BEST), 0);
  EXPECT_EQ(Counts().writes_rescued, before + 1);  // no second wait
  EXPECT_EQ(Drain(fd), kCeiling);                  // set already: left as it was
  // Remembered until the descriptor is forgotten (CloseHandle).
  Forget(fd);
  EXPECT_EQ(qhb_descriptor_flags(fd), 0u);
}

// A read of an empty counter (a peer's thread took the signal between the
// caller's poll and its read): the watchdog gives it a count, and the caller
// is told it took nothing.
TEST(EventfdWatchdog, AReadOfAnEmptyCounterReturnsHavingTakenNothing) {
  const int fd = PeerEventfd(0);
  ASSERT_GE(fd, 0);
  const std::uint64_t before = Counts().reads_rescued;
  EXPECT_EQ(qhb_eventfd_take(fd, QHB_EVENTFD_WATCHDOG), EAGAIN);
  EXPECT_EQ(Counts().reads_rescued, before + 1);
  EXPECT_EQ(Drain(fd), 0u);
  // A count that was there is taken as before.
  std::uint64_t three = 3;
  ASSERT_EQ(write(fd, &three, sizeof(three)), 8);
  EXPECT_EQ(qhb_eventfd_take(fd, QHB_EVENTFD_WATCHDOG), 0);
  EXPECT_EQ(Drain(fd), 0u);
  Forget(fd);
}

// Peer threads blocked writing the ceiling compete for every room the
// watchdog makes; the host's write still ends, each time.
TEST(EventfdWatchdog, WritesEndWhilePeerThreadsKeepTheCounterFull) {
  for (const int hostileThreads : {1, 4}) {
    const int fd = PeerEventfd(kCeiling);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> peers;
    for (int i = 0; i < hostileThreads; ++i) {
      peers.emplace_back([&] {
        std::uint64_t value = kCeiling;
        while (!stop.load()) {
          if (write(fd, &value, sizeof(value)) < 0) return;
        }
      });
    }
    for (int call = 0; call < 5; ++call) {
      EXPECT_EQ(qhb_eventfd_add_one(fd, QHB_EVENTFD_WATCHDOG), 0) << hostileThreads << " threads, call " << call;
    }
    // Let the peers leave: keep the counter emptied until each has seen the flag.
    stop.store(true);
    std::atomic<bool> joined{false};
    std::thread drainer([&] {
      while (!joined.load()) {
        Drain(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    for (std::thread& peer : peers) peer.join();
    joined.store(true);
    drainer.join();
    Forget(fd);
  }
}

// Calls made while a thread ends: from its thread_local destructors (which
// run first), and from a thread-key destructor that runs after the one that
// gives the thread's watchdog slot back. Each still returns, with the event set.
std::atomic<int> exitingFd{-1};
std::atomic<int> exitCallResult{-1};

void CallAtExit() { exitCallResult.store(qhb_eventfd_add_one(exitingFd.load(), QHB_EVENTFD_WATCHDOG)); }

struct CallsInItsDestructor {
  ~CallsInItsDestructor() { CallAtExit(); }
};

TEST(EventfdWatchdog, CallsMadeWhileAThreadEndsStillReturn) {
  // The library's own key exists once a call has been made.
  const int warm = PeerEventfd(0);
  ASSERT_EQ(qhb_eventfd_add_one(warm, QHB_EVENTFD_WATCHDOG), 0);
  Forget(warm);
  pthread_key_t later;
  ASSERT_EQ(pthread_key_create(&later, [](void*) { CallAtExit(); }), 0);
  for (const bool fromKey : {false, true}) {
    const int fd = PeerEventfd(kCeiling);
    ASSERT_GE(fd, 0);
    exitingFd.store(fd);
    exitCallResult.store(-1);
    std::thread([&] {
      if (fromKey) {
        pthread_setspecific(later, &later);
      } else {
        thread_local CallsInItsDestructor atThreadExit;
        (void)&atThreadExit;
      }
    }).join();
    EXPECT_EQ(exitCallResult.load(), 0) << (fromKey ? "thread key" : "thread_local");
    EXPECT_EQ(Drain(fd), 1u) << (fromKey ? "thread key" : "thread_local");
    Forget(fd);
  }
  pthread_key_delete(later);
}

// Costs nothing with no bridge open: once no call is in flight and nothing
// holds it, the watchdog stops polling; while a bridge is open it wakes at
// most about 100 times a second. (The bound is one of sleeping: a slow or
// loaded machine only wakes it less.)
TEST(EventfdWatchdog, PollsOnlyWhileHeldOrACallIsInFlight) {
  const auto waitUntil = [](auto condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  };
  const int fd = PeerEventfd(0);
  ASSERT_EQ(qhb_eventfd_add_one(fd, QHB_EVENTFD_WATCHDOG), 0);
  ASSERT_TRUE(waitUntil([] { return Counts().polling == 0; }));

  qhb_watch_hold();
  EXPECT_EQ(Counts().holders, 1u);
  ASSERT_TRUE(waitUntil([] { return Counts().polling == 1; }));
  const std::uint64_t before = Counts().wakeups;
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const std::uint64_t woke = Counts().wakeups - before;
  EXPECT_LE(woke, static_cast<std::uint64_t>(elapsedMs / 10 + 2));
  qhb_watch_release();
  EXPECT_TRUE(waitUntil([] { return Counts().polling == 0; }));
  Forget(fd);
}

// fork() while another thread is in a call: the child has only the forking
// thread, so it forgets that call and every hold of its parent. Left in its
// slot, the call would keep the child's watchdog looking again every 1 ms
// instead of sleeping 10 ms, and be rescued on whatever descriptor the
// child has under its number. The call here is a read of an empty pipe,
// which the parent's watchdog leaves alone (not an eventfd) and which waits
// until the test writes; in the child that number becomes an empty eventfd,
// which a rescue would raise to 1.
TEST(EventfdWatchdog, AForkedChildForgetsOtherThreadsCallsAndHolds) {
  SKIP_WHERE_EMULATION_LACKS(EmulationShowsHostSyscalls);
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const int readEnd = pipeFds[0];
  std::atomic<pid_t> callerTid{0};
  std::atomic<int> callResult{-1};
  std::thread caller([&] {
    callerTid = static_cast<pid_t>(syscall(SYS_gettid));
    callResult = qhb_eventfd_take(readEnd, QHB_EVENTFD_WATCHDOG);
  });
  // In flight once the kernel shows the thread in read(readEnd).
  const auto inRead = [&] {
    if (callerTid == 0) return false;
    std::ifstream file("/proc/self/task/" + std::to_string(callerTid.load()) + "/syscall");
    std::string number;
    std::string first;
    file >> number >> first;
    char expected[32];
    std::snprintf(expected, sizeof(expected), "0x%x", readEnd);
    return number == std::to_string(SYS_read) && first == expected;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!inRead() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(inRead());
  qhb_watch_hold();
  // Enough scans for the parent's watchdog to have examined the call.
  const std::uint64_t parentWakeups = Counts().wakeups;
  while (Counts().wakeups < parentWakeups + 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes name what failed; no test macro in the child.
    if (Counts().holders != 0) _exit(10);
    const int empty = eventfd(0, EFD_CLOEXEC);
    if (empty < 0 || dup2(empty, readEnd) != readEnd) _exit(11);
    close(empty);
    const std::uint64_t rescuedBefore = Counts().reads_rescued;
    qhb_watch_hold();
    // 21 wake-ups of a watchdog that sees nothing in flight are 20 sleeps of
    // 10 ms at least, whatever the load; one looking again every 1 ms takes
    // a tenth of that.
    constexpr std::uint64_t kScans = 21;
    const std::uint64_t first = Counts().wakeups;
    const auto start = std::chrono::steady_clock::now();
    const auto limit = start + std::chrono::seconds(60);
    while (Counts().wakeups < first + kScans && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (Counts().wakeups < first + kScans) _exit(12);
    if (elapsed < std::chrono::milliseconds(180)) _exit(13);
    if (Counts().reads_rescued != rescuedBefore) _exit(14);
    if (Drain(readEnd) != 0) _exit(15);
    qhb_watch_release();
    if (Counts().holders != 0) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 holders counted, 11 setup, 12 watchdog stalled, 13 woke too often, "
                                       "14 a read rescued, 15 the descriptor touched, 16 release";

  const std::uint64_t bytes = 1;
  ASSERT_EQ(write(pipeFds[1], &bytes, sizeof(bytes)), static_cast<ssize_t>(sizeof(bytes)));
  caller.join();
  EXPECT_EQ(callResult.load(), 0);
  qhb_watch_release();
  close(pipeFds[0]);
  close(pipeFds[1]);
}

}  // namespace
