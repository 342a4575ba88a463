// SetThreadPriority on Linux: a short scheduling slice for the calling thread
// where the kernel offers one, the default slice back at normal priority,
// and nothing else about the thread changed.
#include "platform/platform.h"
#include "platform/posix/sched_attr.h"

#include <cstdint>
#include <cstdio>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using qhb::platform::SchedAttr;

SchedAttr ThisThread() {
  SchedAttr attr{};
  EXPECT_EQ(syscall(SYS_sched_getattr, 0, &attr, sizeof(attr), 0), 0);
  return attr;
}

// Custom slices for ordinary threads arrived in Linux 6.12.
bool KernelHasCustomSlices() {
  utsname name{};
  if (uname(&name) != 0) return false;
  int major = 0, minor = 0;
  if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 12);
}

TEST(PosixThreadPriority, AboveNormalShortensTheSliceAndKeepsNiceAndPolicy) {
  std::thread([] {
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    // Raising nice needs no privilege; the call must keep it, not reset it.
    ASSERT_EQ(setpriority(PRIO_PROCESS, tid, 3), 0);
    const SchedAttr before = ThisThread();

    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL));
    const SchedAttr raised = ThisThread();
    EXPECT_EQ(raised.policy, static_cast<std::uint32_t>(SCHED_OTHER));
    EXPECT_EQ(raised.nice, 3);
    if (KernelHasCustomSlices()) {
      EXPECT_EQ(raised.runtimeNs, 100000u);
    } else {
      EXPECT_EQ(raised.runtimeNs, before.runtimeNs);
    }

    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
    const SchedAttr normal = ThisThread();
    EXPECT_EQ(normal.nice, 3);
    EXPECT_EQ(normal.runtimeNs, before.runtimeNs);
  }).join();
}

TEST(PosixThreadPriority, LeavesAnotherPolicyAlone) {
  std::thread([] {
    SchedAttr batch{};
    batch.size = sizeof(batch);
    batch.policy = SCHED_BATCH;
    ASSERT_EQ(syscall(SYS_sched_setattr, 0, &batch, 0), 0);
    const SchedAttr before = ThisThread();
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL));
    const SchedAttr after = ThisThread();
    EXPECT_EQ(after.policy, static_cast<std::uint32_t>(SCHED_BATCH));
    EXPECT_EQ(after.runtimeNs, before.runtimeNs);
  }).join();
}

TEST(PosixThreadPriority, OnlyTheCallingThreadsHandleIsValid) {
  SetLastError(0);
  EXPECT_FALSE(
      SetThreadPriority(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(5)), THREAD_PRIORITY_ABOVE_NORMAL));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
