// The contracts of our POSIX implementation of the Win32 kernel calls.
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

HANDLE H(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(fd)); }

int SealableMemfd(off_t size) {
  const int fd = memfd_create("qhb-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, size), 0);
  return fd;
}

TEST(PosixEvents, AutoResetReleasesOneWaitPerSignal) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(event));
  ASSERT_TRUE(SetEvent(event));  // an event is binary: two sets, one release
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(event));
}

TEST(PosixEvents, ManualResetStaysSetUntilReset) {
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(event));
}

TEST(PosixEvents, ForeignEventfdIsAutoResetEvenWhenBlocking) {
  // A peer's eventfd, made without EFD_NONBLOCK: consuming it must not block.
  const int fd = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SetEvent(H(fd)));
  EXPECT_EQ(WaitForSingleObject(H(fd), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(H(fd), 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(H(fd)));
}

TEST(PosixEvents, WaitReportsTheLowestSignalledIndex) {
  HANDLE events[3] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr),
                      CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  SetEvent(events[2]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(events[0]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0);  // manual: still set
  for (HANDLE e : events) CloseHandle(e);
}

TEST(PosixEvents, WaitWakesWhenAnotherThreadSets) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::thread setter([event] { SetEvent(event); });
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  setter.join();
  CloseHandle(event);
}

TEST(PosixEvents, RejectsArgumentsWindowsRejects) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(0, &event, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(1, &event, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, L"named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  CloseHandle(event);
}

TEST(PosixEvents, AHandleNamedTwiceInAWaitAnyListIsWaitedOnOnce) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const HANDLE twice[] = {other, event, event};
  EXPECT_EQ(WaitForMultipleObjects(3, twice, FALSE, 0), WAIT_TIMEOUT);
  // One signal: answered at the lowest index naming it, and taken once.
  SetEvent(event);
  EXPECT_EQ(WaitForMultipleObjects(3, twice, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, twice, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(other);
  SetEvent(event);
  EXPECT_EQ(WaitForMultipleObjects(3, twice, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(3, twice, FALSE, 0), WAIT_OBJECT_0 + 1);
  CloseHandle(other);
  CloseHandle(event);
}

TEST(PosixEvents, ADuplicateOfAManualResetEventIsManualReset) {
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);  // not consumed
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(copy);
  CloseHandle(event);
}

// A peer shares the open file description of its eventfds, O_NONBLOCK
// included, and may clear it. Each way the layer reads and writes must still
// return: an empty counter has nothing to take; a write to a full one ends
// with the event set (RWF_NOWAIT: refused at once, the counter unchanged;
// the watchdog: it takes the counter, then the write adds its one).
TEST(PosixEvents, APeerClearingNonBlockingCannotBlockAnyCall) {
  struct Way {
    const char* name;
    int how;
    bool available;
  };
  const std::uint32_t noWait = qhb_eventfd_nowait_support();
  const Way ways[] = {
      {"best", QHB_EVENTFD_BEST, true},
      {"watchdog", QHB_EVENTFD_WATCHDOG, true},
      {"RWF_NOWAIT", QHB_EVENTFD_NOWAIT, (noWait & 1u) != 0},
  };
  for (const Way& way : ways) {
    if (!way.available) continue;
    const int fd = eventfd(0, EFD_CLOEXEC);  // blocking, as a peer may leave it
    ASSERT_GE(fd, 0);
    EXPECT_EQ(qhb_eventfd_take(fd, way.how), EAGAIN) << way.name;
    if (way.how != QHB_EVENTFD_NOWAIT || (noWait & 2u)) {
      std::uint64_t ceiling = 0xfffffffffffffffeull;
      ASSERT_EQ(write(fd, &ceiling, sizeof(ceiling)), 8);
      EXPECT_EQ(qhb_eventfd_add_one(fd, way.how), 0) << way.name;
      std::uint64_t count = 0;
      ASSERT_EQ(read(fd, &count, sizeof(count)), 8);
      const bool rwfNoWait = way.how == QHB_EVENTFD_NOWAIT || (way.how == QHB_EVENTFD_BEST && (noWait & 2u));
      EXPECT_EQ(count, rwfNoWait ? ceiling : 1u) << way.name;  // set, either way
    }
    qhb_descriptor_forget(fd);
    close(fd);
  }
  // Through the Win32 calls, on a peer's event left blocking and full.
  const int fd = eventfd(0, EFD_CLOEXEC);
  std::uint64_t ceiling = 0xfffffffffffffffeull;
  ASSERT_EQ(write(fd, &ceiling, sizeof(ceiling)), 8);
  EXPECT_TRUE(SetEvent(H(fd)));
  EXPECT_TRUE(ResetEvent(H(fd)));
  EXPECT_TRUE(ResetEvent(H(fd)));  // empty now: nothing to take, no wait
  EXPECT_TRUE(CloseHandle(H(fd)));
}

// A peer reading its own packet-ready eventfd races every consuming read of
// the waiter: a wake-up whose signal it stole must not leave the waiter
// blocked in read. The thief reads blocking, with O_NONBLOCK cleared. A
// waiter left blocked would hang the test (ctest's timeout ends it).
TEST(PosixEvents, ASignalStolenBetweenPollAndReadLeavesTheWaitReturning) {
  const int fd = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::thread thief([&] {
    std::uint64_t count = 0;
    while (!stop.load()) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      [[maybe_unused]] const ssize_t got = read(fd, &count, sizeof(count));
    }
  });
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(SetEvent(H(fd)));
    const DWORD r = WaitForSingleObject(H(fd), 1);
    ASSERT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_TIMEOUT) << r;
  }
  stop.store(true);
  SetEvent(H(fd));  // wakes the thief for its last look at the flag
  thief.join();
  CloseHandle(H(fd));
}

// Every event operation on something that is not an eventfd fails with
// ERROR_INVALID_HANDLE and leaves the object as it was.
TEST(PosixEvents, WrongKindOfHandleFailsWithInvalidHandle) {
  const int memfd = SealableMemfd(4096);
  ASSERT_EQ(pwrite(memfd, "abcdefgh", 8, 0), 8);
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const int closedFd = dup(memfd);
  close(closedFd);
  const int wrong[] = {memfd, timer, pipeFds[0], pipeFds[1], closedFd, 100000};
  for (int fd : wrong) {
    SetLastError(0);
    EXPECT_FALSE(SetEvent(H(fd))) << fd;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << fd;
    SetLastError(0);
    EXPECT_FALSE(ResetEvent(H(fd))) << fd;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << fd;
    HANDLE h = H(fd);
    EXPECT_EQ(WaitForMultipleObjects(1, &h, FALSE, 0), WAIT_FAILED) << fd;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << fd;
  }
  char bytes[9] = {};
  ASSERT_EQ(pread(memfd, bytes, 8, 0), 8);
  EXPECT_STREQ(bytes, "abcdefgh");
  struct stat st;
  ASSERT_EQ(fstat(memfd, &st), 0);
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_FALSE(CloseHandle(H(closedFd)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  close(memfd);
  close(timer);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST(PosixMapping, MapsSharedReadWriteAndSealsAgainstShrinking) {
  const int fd = SealableMemfd(8192);
  auto* view = static_cast<char*>(MapViewOfFile(H(fd), FILE_MAP_ALL_ACCESS, 0, 0, 8192));
  ASSERT_NE(view, nullptr);
  std::strcpy(view + 100, "through the view");
  char bytes[17] = {};
  ASSERT_EQ(pread(fd, bytes, 16, 100), 16);
  EXPECT_STREQ(bytes, "through the view");
  // The peer can no longer pull the pages out from under the view.
  EXPECT_NE(ftruncate(fd, 0), 0);
  EXPECT_TRUE(fcntl(fd, F_GET_SEALS) & F_SEAL_SHRINK);
  EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_FALSE(UnmapViewOfFile(view));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  close(fd);
}

TEST(PosixMapping, RefusesWhatWindowsRefusesAndWhatCannotBeSealed) {
  const int sealable = SealableMemfd(4096);
  const int unsealable = memfd_create("qhb-test-unsealable", MFD_CLOEXEC);
  ASSERT_EQ(ftruncate(unsealable, 4096), 0);
  const std::string path = "/proc/self/fd/" + std::to_string(sealable);
  const int readOnly = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const struct {
    const char* what;
    HANDLE handle;
    DWORD offsetLow;
    SIZE_T bytes;
    DWORD code;
  } cases[] = {
      {"larger than the object", H(sealable), 0, 4097, ERROR_ACCESS_DENIED},
      {"read-only handle", H(readOnly), 0, 4096, ERROR_ACCESS_DENIED},
      {"not sealable", H(unsealable), 0, 4096, ERROR_NOT_SUPPORTED},
      {"an event", event, 0, 16, ERROR_INVALID_HANDLE},
      {"never open", H(100000), 0, 16, ERROR_INVALID_HANDLE},
      {"offset off the granularity", H(sealable), 4096, 16, ERROR_MAPPED_ALIGNMENT},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(MapViewOfFile(c.handle, FILE_MAP_ALL_ACCESS, 0, c.offsetLow, c.bytes), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.code) << c.what;
  }
  // The refused event was neither read nor signalled.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  close(sealable);
  close(unsealable);
  close(readOnly);
  CloseHandle(event);
}

TEST(PosixMisc, LastErrorIsPerThreadAndTheTickCounterIsMonotonic) {
  SetLastError(1234);
  DWORD other = 0;
  std::thread([&other] { other = GetLastError(); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), 1234u);
  const ULONGLONG first = GetTickCount64();
  EXPECT_LE(first, GetTickCount64());
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

TEST(PosixMisc, AffinityMaskHasOneBitPerAllowedCpuOfThisProcessOnly) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(getpid(), sizeof(allowed), &allowed), 0);
  DWORD_PTR processMask = 0;
  DWORD_PTR systemMask = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask));
  const int count = CPU_COUNT(&allowed);
  // Beyond 64 CPUs bits are shared, so only smaller sets count exactly.
  if (count <= 64) {
    EXPECT_EQ(__builtin_popcountll(processMask), count);
  }
  EXPECT_GT(processMask, 0u);
  EXPECT_EQ(processMask & ~systemMask, 0u);

  SetLastError(0);
  EXPECT_FALSE(GetProcessAffinityMask(GetCurrentThread(), &processMask, &systemMask));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(GetProcessAffinityMask(GetCurrentProcess(), nullptr, &systemMask));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(PosixMisc, ActiveProcessorCountIsTheOnlineCpusOfTheOneGroup) {
  const auto online = static_cast<DWORD>(sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), online);
  EXPECT_EQ(GetActiveProcessorCount(0), online);
  SetLastError(0);
  EXPECT_EQ(GetActiveProcessorCount(1), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
