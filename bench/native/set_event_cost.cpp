// What one SetEvent costs the calling thread, against the system's own
// call beneath it (Linux: a plain 8-byte write to the same eventfd).
//
//   qhb_set_event_cost [--batches N] [--calls N]    prints one JSON line
//
// Batches of calls on one auto-reset event, SetEvent and plain writes
// alternating, each batch timed as a whole; the counter is emptied between
// batches, outside the timing. The medians over batches, per call. As in a
// process with a bridge open, the platform library's watchdog is held.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

double MedianNs(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

template <typename Call>
double BatchNsPerCall(unsigned long calls, Call call) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned long i = 0; i < calls; ++i) call();
  const auto end = std::chrono::steady_clock::now();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) /
         static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long batches = 200;
  unsigned long calls = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--batches") == 0) {
      batches = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--calls") == 0) {
      calls = std::strtoul(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: qhb_set_event_cost [--batches N] [--calls N]\n");
      return 2;
    }
  }
  if (batches == 0) batches = 1;
  if (calls == 0) calls = 1;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) {
    std::fprintf(stderr, "qhb_set_event_cost: CreateEventW failed (win32=%lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  qhb::platform::WatchHold bridgeOpen;
  std::vector<double> setEvent;
  std::vector<double> plain;
  bool failed = false;
  for (unsigned long b = 0; b < batches + 1; ++b) {
    const double s = BatchNsPerCall(calls, [&] { failed |= !SetEvent(event); });
    ResetEvent(event);
#ifndef _WIN32
    const int fd = static_cast<int>(reinterpret_cast<std::uintptr_t>(event));
    const std::uint64_t one = 1;
    const double p = BatchNsPerCall(calls, [&] { failed |= write(fd, &one, sizeof(one)) != sizeof(one); });
    ResetEvent(event);
#endif
    if (b == 0) continue;  // warm-up
    setEvent.push_back(s);
#ifndef _WIN32
    plain.push_back(p);
#endif
  }
  CloseHandle(event);
  if (failed) {
    std::fprintf(stderr, "qhb_set_event_cost: a call failed\n");
    return 1;
  }
  std::printf("{\"batches\":%lu,\"calls\":%lu,\"setEventNs\":%.1f", batches, calls, MedianNs(setEvent));
  if (!plain.empty()) std::printf(",\"plainWriteNs\":%.1f", MedianNs(plain));
  std::printf("}\n");
  return 0;
}
