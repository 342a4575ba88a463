// The floor under every host/peer exchange: two processes handing a wake-up
// back and forth over a pair of auto-reset events, with no Node.js involved.
//
//   qhb_event_pingpong [--count N] [--warmup N] [--idle-ms N] [--hops 2|3]
//       creates the two events, starts a copy of itself as the echoing side,
//       times N round trips after N warm-up ones (resting N ms before each
//       with --idle-ms) and prints one JSON line, with the CPU time both
//       processes spent over the measured round trips where it can be read;
//   qhb_event_pingpong --echo PING PONG TOTAL [HOPS]
//       the echoing side: TOTAL times, waits on PING and sets PONG.
//
// --hops 3 is the floor of the hot bridge's own road: the echoing side
// hands each wake-up from a relay thread (above normal priority, as the
// watcher) to an answering thread over an event of its own, and the
// answering thread sets PONG: peer -> relay -> answering thread -> peer,
// three wake-ups, where the default is two.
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
#include <dirent.h>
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

Child StartEcho(HANDLE ping, HANDLE pong, std::uint64_t total, int hops) {
  for (HANDLE h : {ping, pong}) {
    if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) Die("SetHandleInformation");
  }
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) Die("GetModuleFileNameW");
  std::wstring command = L"\"" + std::wstring(self) + L"\" --echo " + std::to_wstring(HandleNumber(ping)) + L" " +
                         std::to_wstring(HandleNumber(pong)) + L" " + std::to_wstring(total) + L" " +
                         std::to_wstring(hops);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // Wine now and then fails a start (ERROR_INTERNAL_ERROR) that succeeds when
  // tried again, as the tests' own spawns do.
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) break;
    if (attempt == 5) Die("CreateProcessW");
    Sleep(100);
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

Child StartEcho(HANDLE ping, HANDLE pong, std::uint64_t total, int hops) {
  // Our events are created close-on-exec; the echoing side must keep them.
  for (HANDLE h : {ping, pong}) {
    if (fcntl(static_cast<int>(HandleNumber(h)), F_SETFD, 0) != 0) Die("fcntl(F_SETFD)");
  }
  const std::string pingText = std::to_string(HandleNumber(ping));
  const std::string pongText = std::to_string(HandleNumber(pong));
  const std::string totalText = std::to_string(total);
  const std::string hopsText = std::to_string(hops);
  char self[] = "/proc/self/exe";
  char echo[] = "--echo";
  char* argv[] = {self,
                  echo,
                  const_cast<char*>(pingText.c_str()),
                  const_cast<char*>(pongText.c_str()),
                  const_cast<char*>(totalText.c_str()),
                  const_cast<char*>(hopsText.c_str()),
                  nullptr};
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

// TOTAL times: waits on `from`, then sets `to`.
int Pass(HANDLE from, HANDLE to, std::uint64_t total) {
  for (std::uint64_t i = 0; i < total; ++i) {
    const DWORD r = WaitForSingleObject(from, kWaitTimeoutMs);
    if (r != WAIT_OBJECT_0) {
      std::fprintf(stderr, "qhb_event_pingpong: echo wait %" PRIu64 " returned %lu\n", i,
                   static_cast<unsigned long>(r));
      return 1;
    }
    if (!SetEvent(to)) Die("SetEvent");
  }
  return 0;
}

// Every thread of the echoing side lives until the host has read their CPU
// time: after the round trips each waits for one more wake-up, the host's
// release, passed on from thread to thread.
int RunEcho(HANDLE ping, HANDLE pong, std::uint64_t total, int hops) {
  if (hops != 3) return Pass(ping, pong, total) || WaitForSingleObject(ping, kWaitTimeoutMs) != WAIT_OBJECT_0;
  HANDLE relay = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (relay == nullptr) Die("CreateEventW");
  int answered = 1;
  std::thread answering(
      [&] { answered = Pass(relay, pong, total) || WaitForSingleObject(relay, kWaitTimeoutMs) != WAIT_OBJECT_0; });
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
  const int relayed = Pass(ping, relay, total + 1);
  answering.join();
  CloseHandle(relay);
  return relayed != 0 ? relayed : answered;
}

#ifdef _WIN32
// Not measured here: the line carries no cpuNs.
std::int64_t CpuNsOf(Child) { return -1; }
#else
// A process's CPU time so far, all its threads (nanoseconds), or -1.
std::int64_t CpuNsOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (tasks == nullptr) return -1;
  std::int64_t total = 0;
  bool any = false;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::FILE* file = std::fopen((dir + "/" + entry->d_name + "/schedstat").c_str(), "r");
    if (file == nullptr) continue;
    unsigned long long ns = 0;
    if (std::fscanf(file, "%llu", &ns) == 1) {
      total += static_cast<std::int64_t>(ns);
      any = true;
    }
    std::fclose(file);
  }
  closedir(tasks);
  return any ? total : -1;
}
#endif

int RunHost(std::uint64_t count, std::uint64_t warmup, std::uint64_t idleMs, int hops) {
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (ping == nullptr || pong == nullptr) Die("CreateEventW");
  const Child child = StartEcho(ping, pong, warmup + count, hops);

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
      std::fprintf(stderr, "qhb_event_pingpong: round trip %" PRIu64 " wait returned %lu\n", i,
                   static_cast<unsigned long>(r));
      return 1;
    }
    if (i >= warmup) {
      samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    }
  }
  cpuEnd[0] = CpuNsOf(self);
  cpuEnd[1] = CpuNsOf(child);
  if (!SetEvent(ping)) Die("SetEvent");  // the echoing side's release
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
  if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "--echo") == 0) {
    return RunEcho(HandleFromText(argv[2]), HandleFromText(argv[3]), std::strtoull(argv[4], nullptr, 10),
                   argc == 6 ? std::atoi(argv[5]) : 2);
  }
  std::uint64_t count = 20000;
  std::uint64_t warmup = 2000;
  std::uint64_t idleMs = 0;
  int hops = 2;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--count") == 0) {
      count = NumberArg(argc, argv, i);
    } else if (std::strcmp(argv[i], "--warmup") == 0) {
      warmup = NumberArg(argc, argv, i);
    } else if (std::strcmp(argv[i], "--idle-ms") == 0) {
      idleMs = NumberArg(argc, argv, i);
    } else if (std::strcmp(argv[i], "--hops") == 0) {
      hops = static_cast<int>(NumberArg(argc, argv, i));
    } else {
      std::fprintf(stderr, "usage: qhb_event_pingpong [--count N] [--warmup N] [--idle-ms N] [--hops 2|3]\n");
      return 2;
    }
  }
  if (hops != 2 && hops != 3) {
    std::fprintf(stderr, "qhb_event_pingpong: --hops is 2 or 3\n");
    return 2;
  }
  return RunHost(count, warmup, idleMs, hops);
}
