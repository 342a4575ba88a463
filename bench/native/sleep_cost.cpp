// What one plain sleep of a thread costs in CPU time on this machine: the
// price the probe's sampling thread pays for its one sleep between cycles,
// measured apart from any probe.
//
//   qhb_sleep_cost [--sleeps N] [--ms M]    prints one JSON line
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include "platform/platform.h"
#else
#include <ctime>
#endif

namespace {

std::uint64_t ThreadCpuNs() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  auto ticks = [](const FILETIME& t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return (ticks(kernel) + ticks(user)) * 100;  // 100 ns units
#else
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long sleeps = 40;
  unsigned long ms = 25;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sleeps") == 0) {
      sleeps = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--ms") == 0) {
      ms = std::strtoul(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: qhb_sleep_cost [--sleeps N] [--ms M]\n");
      return 2;
    }
  }
  if (sleeps == 0) sleeps = 1;
  // A thread of its own, as the sampling thread is.
  std::uint64_t cpuNs = 0;
  std::thread([&] {
    const std::uint64_t before = ThreadCpuNs();
    for (unsigned long i = 0; i < sleeps; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    cpuNs = ThreadCpuNs() - before;
  }).join();
  std::printf("{\"sleeps\":%lu,\"sleepMs\":%lu,\"cpuNsPerSleep\":%.0f}\n", sleeps, ms,
              static_cast<double>(cpuNs) / static_cast<double>(sleeps));
  return 0;
}
