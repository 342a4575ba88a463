// The floor under every host/peer exchange: two processes handing a wake-up
// back and forth over a pair of auto-reset events, with no Node.js involved.
//
//   qhb_event_pingpong [--count N] [--warmup N] [--idle-ms N]
//       creates the two events, starts a copy of itself as the echoing side,
//       times N round trips after N warm-up ones (resting N ms before each
//       with --idle-ms) and prints one JSON line, with the CPU time both
//       processes spent over the measured round trips where it can be read;
//   qhb_event_pingpong --echo PING PONG TOTAL
//       the echoing side: TOTAL times, waits on PING and sets PONG.
//
// Events come from our platform layer, so this is eventfd on Linux and Win32
// events on Windows. The echoing side inherits the two handles; their values
// travel on its command line, as a peer's would.
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

#ifdef _WIN32
#include <cwchar>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

// Long enough for a loaded 2-core machine, short enough that a lost wake-up
// ends the run instead of hanging it.
constexpr DWORD kWaitTimeoutMs = 10000;

std::uint64_t HandleNumber(HANDLE handle) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

HANDLE HandleFromText(const char* text) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(text, nullptr, 10)));
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "qhb_event_pingpong: %s (win32=%lu)\n", what, static_cast<unsigned long>(GetLastError()));
  std::exit(1);
}

#ifdef _WIN32
using Child = HANDLE;

Child StartEcho(HANDLE ping, HANDLE pong, std::uint64_t total) {
  for (HANDLE h : {ping, pong}) {
    if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) Die("SetHandleInformation");
  }
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) Die("GetModuleFileNameW");
  std::wstring command = L"\"" + std::wstring(self) + L"\" --echo " + std::to_wstring(HandleNumber(ping)) +
                         L" " + std::to_wstring(HandleNumber(pong)) + L" " + std::to_wstring(total);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    Die("CreateProcessW");
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

int WaitChild(Child child) {
  if (WaitForSingleObject(child, kWaitTimeoutMs) != WAIT_OBJECT_0) return -1;
  DWORD code = 1;
  GetExitCodeProcess(child, &code);
  CloseHandle(child);
  return static_cast<int>(code);
}
#else
using Child = pid_t;

Child StartEcho(HANDLE ping, HANDLE pong, std::uint64_t total) {
  // Our events are created close-on-exec; the echoing side must keep them.
  for (HANDLE h : {ping, pong}) {
    if (fcntl(static_cast<int>(HandleNumber(h)), F_SETFD, 0) != 0) Die("fcntl(F_SETFD)");
  }
  const std::string pingText = std::to_string(HandleNumber(ping));
  const std::string pongText = std::to_string(HandleNumber(pong));
  const std::string totalText = std::to_string(total);
  char self[] = "/proc/self/exe";
  char echo[] = "--echo";
  char* argv[] = {self, echo, const_cast<char*>(pingText.c_str()), const_cast<char*>(pongText.c_str()),
                  const_cast<char*>(totalText.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) Die("posix_spawn");
  return pid;
}

int WaitChild(Child child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

int RunEcho(HANDLE ping, HANDLE pong, std::uint64_t total) {
  for (std::uint64_t i = 0; i < total; ++i) {
    const DWORD r = WaitForSingleObject(ping, kWaitTimeoutMs);
    if (r != WAIT_OBJECT_0) {
      std::fprintf(stderr, "qhb_event_pingpong: echo wait %" PRIu64 " returned %lu\n", i, static_cast<unsigned long>(r));
      return 1;
    }
    if (!SetEvent(pong)) Die("SetEvent");
  }
  return 0;
}

#ifdef _WIN32
// Not measured here: the line carries no cpuNs.
std::int64_t CpuNsOf(Child) { return -1; }
#else
// A single-threaded process's CPU time so far (nanoseconds), or -1.
std::int64_t CpuNsOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return -1;
  unsigned long long ns = 0;
  const bool read = std::fscanf(file, "%llu", &ns) == 1;
  std::fclose(file);
  return read ? static_cast<std::int64_t>(ns) : -1;
}
#endif

int RunHost(std::uint64_t count, std::uint64_t warmup, std::uint64_t idleMs) {
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (ping == nullptr || pong == nullptr) Die("CreateEventW");
  const Child child = StartEcho(ping, pong, warmup + count);

  std::vector<std::int64_t> samples;
  samples.reserve(count);
#ifdef _WIN32
  const Child self = GetCurrentProcess();
#else
  const Child self = getpid();
#endif
  std::int64_t cpuStart[2] = {-1, -1};
  std::int64_t cpuEnd[2] = {-1, -1};
  for (std::uint64_t i = 0; i < warmup + count; ++i) {
    if (idleMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
    if (i == warmup) {
      cpuStart[0] = CpuNsOf(self);
      cpuStart[1] = CpuNsOf(child);
    }
    const auto start = std::chrono::steady_clock::now();
    if (!SetEvent(ping)) Die("SetEvent");
    const DWORD r = WaitForSingleObject(pong, kWaitTimeoutMs);
    const auto end = std::chrono::steady_clock::now();
    if (r != WAIT_OBJECT_0) {
      std::fprintf(stderr, "qhb_event_pingpong: round trip %" PRIu64 " wait returned %lu\n", i, static_cast<unsigned long>(r));
      return 1;
    }
    if (i >= warmup) {
      samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    }
  }
  cpuEnd[0] = CpuNsOf(self);
  cpuEnd[1] = CpuNsOf(child);
  const int echoStatus = WaitChild(child);
  if (echoStatus != 0) {
    std::fprintf(stderr, "qhb_event_pingpong: the echoing process ended with %d\n", echoStatus);
    return 1;
  }
  CloseHandle(ping);
  CloseHandle(pong);

  // One line, the same shape as the Node.js variants print.
  std::string out = "{\"roundTrips\":" + std::to_string(samples.size());
  if (cpuStart[0] >= 0 && cpuStart[1] >= 0 && cpuEnd[0] >= 0 && cpuEnd[1] >= 0) {
    out += ",\"cpuNs\":" + std::to_string(cpuEnd[0] - cpuStart[0] + cpuEnd[1] - cpuStart[1]);
  }
  out += ",\"samplesNs\":[";
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(samples[i]);
  }
  out += "]}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

std::uint64_t NumberArg(int argc, char** argv, int& i) {
  if (i + 1 >= argc) {
    std::fprintf(stderr, "qhb_event_pingpong: %s needs a value\n", argv[i]);
    std::exit(2);
  }
  return std::strtoull(argv[++i], nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--echo") == 0) {
    return RunEcho(HandleFromText(argv[2]), HandleFromText(argv[3]), std::strtoull(argv[4], nullptr, 10));
  }
  std::uint64_t count = 20000;
  std::uint64_t warmup = 2000;
  std::uint64_t idleMs = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--count") == 0) {
      count = NumberArg(argc, argv, i);
    } else if (std::strcmp(argv[i], "--warmup") == 0) {
      warmup = NumberArg(argc, argv, i);
    } else if (std::strcmp(argv[i], "--idle-ms") == 0) {
      idleMs = NumberArg(argc, argv, i);
    } else {
      std::fprintf(stderr, "usage: qhb_event_pingpong [--count N] [--warmup N] [--idle-ms N]\n");
      return 2;
    }
  }
  return RunHost(count, warmup, idleMs);
}
