// Test kit: makes in the host process what a peer would share with it (a
// mapping of a given size, auto- and manual-reset events) and lets tests set,
// wait on and inspect them. Built beside the add-on, never shipped.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "napi/errors.h"
#include "napi/napi.h"
#include "platform/platform.h"
#ifdef _WIN32
#include "qhb_peer.h"
#endif

#ifdef _WIN32
#include <aclapi.h>
#include <delayimp.h>
#include <psapi.h>
#include <sddl.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <dlfcn.h>
#include <pthread.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#endif

namespace {

HANDLE HandleArg(const Napi::CallbackInfo& info, size_t index) {
  bool lossless = false;
  const std::uint64_t value = info[index].As<Napi::BigInt>().Uint64Value(&lossless);
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

Napi::BigInt HandleValue(Napi::Env env, HANDLE handle) {
  return Napi::BigInt::New(env, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle)));
}

[[noreturn]] void ThrowLastError(Napi::Env env, const char* call) {
  const DWORD code = GetLastError();
  throw Napi::Error::New(env, qhb::Win32ErrorMessage(std::string(call) + " failed", code));
}

bool OptionFlag(const Napi::CallbackInfo& info, size_t index, const char* key) {
  if (info.Length() <= index || !info[index].IsObject()) return false;
  Napi::Value value = info[index].As<Napi::Object>().Get(key);
  return value.IsBoolean() && value.As<Napi::Boolean>().Value();
}

// createMapping(size, { readOnly, unsealable, reserved, committedBytes }) ->
// handle, made by the platform layer as createBridgeObjects makes it.
// readOnly: the handle grants reading only. unsealable (Linux): a file that
// cannot be sealed against shrinking, which the add-on must refuse to map.
// reserved (Windows): a SEC_RESERVE section, of which only the first
// committedBytes (default 0) are committed, as a peer may make one.
Napi::Value CreateMapping(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const std::uint64_t size = static_cast<std::uint64_t>(info[0].As<Napi::Number>().Int64Value());
  const bool readOnly = OptionFlag(info, 1, "readOnly");
  HANDLE section = nullptr;
#ifndef _WIN32
  if (OptionFlag(info, 1, "unsealable")) {
    const int fd = memfd_create("qhb-test-unsealable", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) throw Napi::Error::New(env, "memfd_create failed");
    section = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(fd));
  }
#endif
#ifdef _WIN32
  if (OptionFlag(info, 1, "reserved")) {
    section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE,
                                 static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
    if (section == nullptr) ThrowLastError(env, "CreateFileMappingW");
    Napi::Value committed = info[1].As<Napi::Object>().Get("committedBytes");
    const auto bytes = committed.IsNumber() ? static_cast<SIZE_T>(committed.As<Napi::Number>().Int64Value()) : 0;
    if (bytes > 0) {
      // Pages committed through any view are committed in the section.
      void* view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(size));
      if (view == nullptr) {
        const DWORD code = GetLastError();
        CloseHandle(section);
        SetLastError(code);
        ThrowLastError(env, "MapViewOfFile");
      }
      const bool ok = VirtualAlloc(view, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
      const DWORD code = GetLastError();
      UnmapViewOfFile(view);
      if (!ok) {
        CloseHandle(section);
        SetLastError(code);
        ThrowLastError(env, "VirtualAlloc");
      }
    }
  }
#endif
  if (section == nullptr) {
    section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                 static_cast<DWORD>(size), nullptr);
  }
  if (section == nullptr) ThrowLastError(env, "CreateFileMappingW");
  if (!readOnly) return HandleValue(env, section);
  HANDLE reduced = nullptr;
  const BOOL ok = DuplicateHandle(GetCurrentProcess(), section, GetCurrentProcess(), &reduced, FILE_MAP_READ, FALSE, 0);
  CloseHandle(section);
  if (!ok) ThrowLastError(env, "DuplicateHandle");
  return HandleValue(env, reduced);
}

// mapView(handle, size) -> ArrayBuffer: the kit's own view, as a peer has one.
Napi::Value MapView(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  HANDLE mapping = HandleArg(info, 0);
  const auto size = static_cast<size_t>(info[1].As<Napi::Number>().Int64Value());
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (view == nullptr) ThrowLastError(env, "MapViewOfFile");
  return Napi::ArrayBuffer::New(env, view, size, [](Napi::Env, void* base) { UnmapViewOfFile(base); });
}

Napi::Value CreateEvent(const Napi::CallbackInfo& info) {
  const bool manualReset = info.Length() > 0 && info[0].ToBoolean().Value();
  HANDLE event = CreateEventW(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
  if (event == nullptr) ThrowLastError(info.Env(), "CreateEventW");
  return HandleValue(info.Env(), event);
}

Napi::Value SetEventKit(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), SetEvent(HandleArg(info, 0)) != FALSE);
}

Napi::Value ResetEventKit(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), ResetEvent(HandleArg(info, 0)) != FALSE);
}

// waitEvent(handle, timeoutMs) -> the raw wait result: 0 signalled, 258 timed out.
Napi::Value WaitEvent(const Napi::CallbackInfo& info) {
  const DWORD timeout = info[1].As<Napi::Number>().Uint32Value();
  return Napi::Number::New(info.Env(), WaitForSingleObject(HandleArg(info, 0), timeout));
}

Napi::Value CloseHandleKit(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), CloseHandle(HandleArg(info, 0)) != FALSE);
}

Napi::Value LastErrorKit(const Napi::CallbackInfo& info) { return Napi::Number::New(info.Env(), GetLastError()); }

Napi::Value IsHandleOpen(const Napi::CallbackInfo& info) {
  DWORD flags = 0;
  return Napi::Boolean::New(info.Env(), GetHandleInformation(HandleArg(info, 0), &flags) != FALSE);
}

// isInheritable(handle): whether a child process started now would inherit
// the handle (Linux: the descriptor is not close-on-exec).
Napi::Value IsInheritable(const Napi::CallbackInfo& info) {
  DWORD flags = 0;
  if (!GetHandleInformation(HandleArg(info, 0), &flags)) ThrowLastError(info.Env(), "GetHandleInformation");
  return Napi::Boolean::New(info.Env(), (flags & HANDLE_FLAG_INHERIT) != 0);
}

// setInheritable(handle, yes): whether a child process started afterwards
// inherits the handle under the same value.
Napi::Value SetInheritable(const Napi::CallbackInfo& info) {
  const bool yes = info[1].ToBoolean().Value();
  const BOOL ok = SetHandleInformation(HandleArg(info, 0), HANDLE_FLAG_INHERIT, yes ? HANDLE_FLAG_INHERIT : 0);
  return Napi::Boolean::New(info.Env(), ok != FALSE);
}

#ifdef _WIN32
// Wine's version when the process runs under Wine, else null: Wine's ntdll
// exports wine_get_version, Windows' does not.
const char* WineVersionString() {
  using GetVersion = const char* (*)();
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  auto get = reinterpret_cast<GetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
  return get == nullptr ? nullptr : get();
}

// One entry of the system's handle list (SystemExtendedHandleInformation).
struct SystemHandleEntry {
  PVOID object;
  ULONG_PTR uniqueProcessId;
  ULONG_PTR handleValue;
  ULONG grantedAccess;
  USHORT creatorBackTraceIndex;
  USHORT objectTypeIndex;
  ULONG handleAttributes;
  ULONG reserved;
};

// Wine's GetProcessHandleCount answers 0 whatever the process holds, so under
// Wine the kit counts this process's entries in the system's handle list,
// which Wine keeps.
double WineHandleCount(Napi::Env env) {
  using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  constexpr ULONG kSystemExtendedHandleInformation = 64;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) throw Napi::Error::New(env, "NtQuerySystemInformation not found");
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ULONG needed = 0;
    const LONG status = query(kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                              &needed);
    if (status == kInfoLengthMismatch) {
      buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 4096));
      continue;
    }
    if (status != 0) {
      throw Napi::Error::New(env, "NtQuerySystemInformation failed (status=" + std::to_string(status) + ")");
    }
    break;
  }
  ULONG_PTR total = 0;
  std::memcpy(&total, buffer.data(), sizeof total);
  const unsigned char* entries = buffer.data() + 2 * sizeof(ULONG_PTR);
  const ULONG_PTR self = GetCurrentProcessId();
  double count = 0;
  for (ULONG_PTR i = 0; i < total; ++i) {
    SystemHandleEntry entry;
    std::memcpy(&entry, entries + i * sizeof entry, sizeof entry);
    if (entry.uniqueProcessId == self) ++count;
  }
  return count;
}
#endif

// How many handles (descriptors on Linux) the process holds open.
Napi::Value OpenHandleCount(const Napi::CallbackInfo& info) {
#ifdef _WIN32
  if (WineVersionString() != nullptr) return Napi::Number::New(info.Env(), WineHandleCount(info.Env()));
  DWORD count = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &count)) ThrowLastError(info.Env(), "GetProcessHandleCount");
  return Napi::Number::New(info.Env(), count);
#else
  // Descriptors on the files the process has loaded are not counted:
  // nothing of ours opens one, and ThreadSanitizer's symbolizer keeps them
  // open once it has read a stack (of a suppressed report, say) in the
  // middle of a test. A mapping's memfd is mapped too, and counted.
  std::vector<std::string> loaded;
  if (FILE* maps = std::fopen("/proc/self/maps", "re")) {
    char line[PATH_MAX + 128];
    while (std::fgets(line, sizeof(line), maps) != nullptr) {
      const char* file = std::strchr(line, '/');
      if (file == nullptr || std::strncmp(file, "/memfd:", 7) == 0) continue;
      loaded.emplace_back(file, std::strcspn(file, "\n"));
    }
    std::fclose(maps);
  }
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) throw Napi::Error::New(info.Env(), "cannot list /proc/self/fd");
  double count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[PATH_MAX];
    const ssize_t length = readlinkat(dirfd(dir), entry->d_name, target, sizeof(target));
    if (length > 0 && std::find(loaded.begin(), loaded.end(), std::string(target, static_cast<std::size_t>(length))) !=
                          loaded.end()) {
      continue;
    }
    ++count;
  }
  closedir(dir);
  return Napi::Number::New(info.Env(), count - 1);  // less the directory's own descriptor
#endif
}

// mappedViewCount() -> how many views of the platform layer's mappings the
// process has mapped, the add-on's included. Linux: the maps entries of its memfds.
// Windows: the starts of the mapped-section regions in the address space.
Napi::Value MappedViewCount(const Napi::CallbackInfo& info) {
  double count = 0;
#ifdef _WIN32
  MEMORY_BASIC_INFORMATION region;
  for (auto* at = static_cast<unsigned char*>(nullptr); VirtualQuery(at, &region, sizeof region) == sizeof region;
       at = static_cast<unsigned char*>(region.BaseAddress) + region.RegionSize) {
    if (region.Type == MEM_MAPPED && region.BaseAddress == region.AllocationBase) ++count;
  }
#else
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) throw Napi::Error::New(info.Env(), "cannot read /proc/self/maps");
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    if (std::strstr(line, "/memfd:qhb-") != nullptr) ++count;
  }
  std::fclose(maps);
#endif
  return Napi::Number::New(info.Env(), count);
}

// apiVersionOf(path) -> what the add-on's node_api_module_get_api_version_v1 answers.
Napi::Value ApiVersionOf(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const std::string path = info[0].As<Napi::String>().Utf8Value();
  using GetVersion = std::int32_t (*)();
#ifdef _WIN32
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) ThrowLastError(env, "LoadLibraryA");
  auto get = reinterpret_cast<GetVersion>(
      reinterpret_cast<void*>(GetProcAddress(module, "node_api_module_get_api_version_v1")));
#else
  void* module = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (module == nullptr) throw Napi::Error::New(env, dlerror());
  auto get = reinterpret_cast<GetVersion>(dlsym(module, "node_api_module_get_api_version_v1"));
#endif
  if (get == nullptr) throw Napi::Error::New(env, "node_api_module_get_api_version_v1 not exported");
  return Napi::Number::New(env, get());
}

#ifdef _WIN32
// The kit is bound to its host by the same delay-load hook as the add-on.
// delayLoadAnswer(dllName[, notification]) -> what the hook answers for that
// library (a module handle, or null to fall through); the notification is
// dliNotePreLoadLibrary unless given.
Napi::Value DelayLoadAnswer(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const std::string name = info[0].As<Napi::String>().Utf8Value();
  const unsigned notification = info.Length() > 1 ? info[1].As<Napi::Number>().Uint32Value()
                                                  : static_cast<unsigned>(dliNotePreLoadLibrary);
  DelayLoadInfo request{};
  request.cb = sizeof request;
  request.szDll = name.c_str();
  FARPROC answer = __pfnDliNotifyHook2(notification, &request);
  if (answer == nullptr) return env.Null();
  return HandleValue(env, reinterpret_cast<HANDLE>(answer));
}

// moduleHandle(name | null) -> GetModuleHandleW of a loaded module, or null.
Napi::Value ModuleHandle(const Napi::CallbackInfo& info) {
  HMODULE module = nullptr;
  if (info[0].IsNull()) {
    module = GetModuleHandleW(nullptr);
  } else {
    const std::u16string name = info[0].As<Napi::String>().Utf16Value();
    module = GetModuleHandleW(reinterpret_cast<const wchar_t*>(name.c_str()));
  }
  if (module == nullptr) return info.Env().Null();
  return HandleValue(info.Env(), reinterpret_cast<HANDLE>(module));
}

// loadLibrary(path) -> the module handle of LoadLibraryW(path).
Napi::Value LoadLibraryKit(const Napi::CallbackInfo& info) {
  const std::u16string path = info[0].As<Napi::String>().Utf16Value();
  HMODULE module = LoadLibraryW(reinterpret_cast<const wchar_t*>(path.c_str()));
  if (module == nullptr) ThrowLastError(info.Env(), "LoadLibraryW");
  return HandleValue(info.Env(), reinterpret_cast<HANDLE>(module));
}

// freeLibrary(handle) -> whether FreeLibrary dropped one reference.
Napi::Value FreeLibraryKit(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), FreeLibrary(reinterpret_cast<HMODULE>(HandleArg(info, 0))) != FALSE);
}
#endif

#ifndef _WIN32
void DoNothing(int) {}

bool EveryRealTimeSignalIgnored() {
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) {
    struct sigaction current {};
    if (sigaction(signo, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) return false;
  }
  return true;
}

bool TimerCreateFails() {
  timer_t timer;
  sigevent event{};
  event.sigev_notify = SIGEV_NONE;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return true;
  timer_delete(timer);
  return false;
}

// otherCode(action) -> whether the process now is as `action` leaves it.
// Blocks every signal in the calling thread; whether the mask then holds
// them all, the real-time ones included.
bool BlockEverySignalHere() {
  sigset_t all;
  sigset_t now;
  sigfillset(&all);
  return pthread_sigmask(SIG_BLOCK, &all, nullptr) == 0 && pthread_sigmask(SIG_BLOCK, nullptr, &now) == 0 &&
         sigismember(&now, SIGRTMIN) == 1 && sigismember(&now, SIGRTMAX) == 1;
}

// The kit stands in for another native module in the process, doing what
// such code may do to signal dispositions, masks and timers:
//   handler-restart  a do-nothing handler with SA_RESTART (what signal()
//                    gives) on every real-time signal
//   ignore | default SIG_IGN | SIG_DFL on every real-time signal
//   block-all        every signal blocked in the calling thread
//   no-timers        RLIMIT_SIGPENDING at 0: timer_create fails
//   ignored-at-exec  nothing; checks that the parent left every real-time
//                    signal ignored across exec
Napi::Value OtherCode(const Napi::CallbackInfo& info) {
  const std::string action = info[0].As<Napi::String>().Utf8Value();
  bool holds = false;
  if (action == "handler-restart" || action == "ignore" || action == "default") {
    holds = true;
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) {
      struct sigaction wanted {};
      sigemptyset(&wanted.sa_mask);
      wanted.sa_handler = action == "ignore" ? SIG_IGN : action == "default" ? SIG_DFL : DoNothing;
      wanted.sa_flags = action == "handler-restart" ? SA_RESTART : 0;
      struct sigaction now {};
      holds = holds && sigaction(signo, &wanted, nullptr) == 0 && sigaction(signo, nullptr, &now) == 0 &&
              now.sa_handler == wanted.sa_handler;
    }
  } else if (action == "block-all") {
    holds = BlockEverySignalHere();
  } else if (action == "no-timers") {
    const rlimit none{0, 0};
    holds = setrlimit(RLIMIT_SIGPENDING, &none) == 0 && TimerCreateFails();
  } else if (action == "ignored-at-exec") {
    holds = EveryRealTimeSignalIgnored();
  } else if (action == "none") {
    holds = true;
  } else {
    throw Napi::TypeError::New(info.Env(), "otherCode: unknown action " + action);
  }
  return Napi::Boolean::New(info.Env(), holds);
}

// fillCounter(handle, nonBlocking): brings the eventfd's counter to its
// ceiling, as a peer may with one write, with O_NONBLOCK set or cleared on
// the description the peer shares; true when both took.
Napi::Value FillCounter(const Napi::CallbackInfo& info) {
  const int fd = static_cast<int>(reinterpret_cast<std::uintptr_t>(HandleArg(info, 0)));
  const bool nonBlocking = info[1].ToBoolean().Value();
  const int flags = fcntl(fd, F_GETFL);
  bool done = flags >= 0 && fcntl(fd, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
  std::uint64_t count = 0;
  // Whatever it holds now, then the ceiling in one write.
  const int drained = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, drained | O_NONBLOCK);
  done = done && (read(fd, &count, sizeof(count)) == sizeof(count) || errno == EAGAIN);
  fcntl(fd, F_SETFL, drained);
  count = 0xfffffffffffffffeull;
  done = done && write(fd, &count, sizeof(count)) == sizeof(count);
  return Napi::Boolean::New(info.Env(), done);
}

// emulationProbe() -> how this system answers what an emulator may not
// translate for its guest (the arm64 lane's qemu-user): the errno of
// SO_TIMESTAMPNS on a UDP socket and of opening a NETLINK_SOCK_DIAG socket
// (0 where each succeeds), and whether a thread can block every signal
// (tried on a thread of its own, which then ends).
int ErrnoOf(bool ok) { return ok ? 0 : errno; }

void* BlockEverySignal(void* holds) {
  *static_cast<bool*>(holds) = BlockEverySignalHere();
  return nullptr;
}

Napi::Value EmulationProbe(const Napi::CallbackInfo& info) {
  int stamps = 0;
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (udp >= 0) {
    const int on = 1;
    stamps = ErrnoOf(setsockopt(udp, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0);
    close(udp);
  }
  const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  const int diagErrno = ErrnoOf(diag >= 0);
  if (diag >= 0) close(diag);
  bool blockAll = false;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, BlockEverySignal, &blockAll) == 0) pthread_join(thread, nullptr);
  Napi::Object out = Napi::Object::New(info.Env());
  out.Set("receiveStamps", Napi::Number::New(info.Env(), stamps));
  out.Set("sockDiag", Napi::Number::New(info.Env(), diagErrno));
  out.Set("blockAll", Napi::Boolean::New(info.Env(), blockAll));
  return out;
}

// watchCounts() -> what the platform library's eventfd watchdog has done.
Napi::Value WatchCounts(const Napi::CallbackInfo& info) {
  qhb_watch_counts counts{};
  qhb_watch_get_counts(&counts);
  Napi::Object out = Napi::Object::New(info.Env());
  out.Set("writesRescued", Napi::Number::New(info.Env(), static_cast<double>(counts.writes_rescued)));
  out.Set("readsRescued", Napi::Number::New(info.Env(), static_cast<double>(counts.reads_rescued)));
  out.Set("wakeups", Napi::Number::New(info.Env(), static_cast<double>(counts.wakeups)));
  out.Set("holders", Napi::Number::New(info.Env(), counts.holders));
  out.Set("polling", Napi::Boolean::New(info.Env(), counts.polling != 0));
  return out;
}
#endif

// platformAbi() -> the ABI number the platform library in the process says.
Napi::Value PlatformAbi(const Napi::CallbackInfo& info) { return Napi::Number::New(info.Env(), qhb_platform_abi()); }

// wineVersion() -> Wine's version under Wine, else null.
Napi::Value WineVersion(const Napi::CallbackInfo& info) {
#ifdef _WIN32
  if (const char* version = WineVersionString()) return Napi::String::New(info.Env(), version);
#endif
  return info.Env().Null();
}

#ifdef _WIN32
std::string SidText(Napi::Env env, PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) ThrowLastError(env, "ConvertSidToStringSidA");
  std::string result(text);
  LocalFree(text);
  return result;
}

// pipeSecurity(name) -> { user, protected, entries: [{ type, mask, sid }] }:
// the DACL a named pipe carries, read back through a client handle opened
// for READ_CONTROL (so the kit is one more client of the pipe), and the SID
// of the user this process runs as.
Napi::Value PipeSecurity(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const std::u16string name = info[0].As<Napi::String>().Utf16Value();
  HANDLE pipe = CreateFileW(reinterpret_cast<const wchar_t*>(name.c_str()), READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                            SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) ThrowLastError(env, "CreateFileW");
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = GetSecurityInfo(pipe, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                     &descriptor);
  CloseHandle(pipe);
  if (code != ERROR_SUCCESS) {
    SetLastError(code);
    ThrowLastError(env, "GetSecurityInfo");
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  Napi::Object result = Napi::Object::New(env);
  result.Set("protected", Napi::Boolean::New(env, (control & SE_DACL_PROTECTED) != 0));
  Napi::Array entries = Napi::Array::New(env);
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto header = static_cast<ACE_HEADER*>(ace);
    Napi::Object entry = Napi::Object::New(env);
    entry.Set("type", header->AceType == ACCESS_ALLOWED_ACE_TYPE  ? "allow"
                      : header->AceType == ACCESS_DENIED_ACE_TYPE ? "deny"
                                                                  : std::to_string(header->AceType).c_str());
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      const auto allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      entry.Set("mask", Napi::Number::New(env, allowed->Mask));
      entry.Set("sid", SidText(env, &allowed->SidStart));
    }
    entries.Set(entries.Length(), entry);
  }
  LocalFree(descriptor);
  result.Set("entries", entries);
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) ThrowLastError(env, "OpenProcessToken");
  std::vector<DWORD> user(256);
  DWORD size = 0;
  const BOOL got = GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size() * sizeof(DWORD)),
                                       &size);
  CloseHandle(token);
  if (!got) ThrowLastError(env, "GetTokenInformation");
  result.Set("user", SidText(env, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
  return result;
}

// handlesFromEnvironment() -> [mapping, asyncInject, slot 0 packet-ready,
// slot 0 result-ready, slot 1 packet-ready, slot 1 result-ready] as
// BigInts: what the C peer library's qhb_handles_from_env finds, the host's
// channel on Windows; an Error with its result text and what failed.
Napi::Value HandlesFromEnvironment(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  qhb_peer_handles handles{};
  const int found = qhb_handles_from_env(&handles);
  if (found != QHB_OK) {
    throw Napi::Error::New(env, std::string(qhb_result_text(found)) + " (" + qhb_last_error_text() + ", code " +
                                    std::to_string(qhb_last_error()) + ")");
  }
  const std::uint64_t values[] = {handles.mapping,         handles.async_inject,    handles.packet_ready[0],
                                  handles.result_ready[0], handles.packet_ready[1], handles.result_ready[1]};
  Napi::Array result = Napi::Array::New(env);
  for (std::uint64_t value : values) result.Set(result.Length(), Napi::BigInt::New(env, value));
  return result;
}

// grantedAccess(handle) -> the access mask the handle was granted
// (NtQueryObject, ObjectBasicInformation).
Napi::Value GrantedAccess(const Napi::CallbackInfo& info) {
  using Query = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (query == nullptr) throw Napi::Error::New(info.Env(), "NtQueryObject not found");
  PUBLIC_OBJECT_BASIC_INFORMATION basic{};
  const LONG status = query(HandleArg(info, 0), 0 /* ObjectBasicInformation */, &basic, sizeof basic, nullptr);
  if (status < 0) throw Napi::Error::New(info.Env(), "NtQueryObject failed (status=" + std::to_string(status) + ")");
  return Napi::Number::New(info.Env(), basic.GrantedAccess);
}
#endif

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("createMapping", Napi::Function::New(env, CreateMapping));
  exports.Set("mapView", Napi::Function::New(env, MapView));
  exports.Set("createEvent", Napi::Function::New(env, CreateEvent));
  exports.Set("setEvent", Napi::Function::New(env, SetEventKit));
  exports.Set("resetEvent", Napi::Function::New(env, ResetEventKit));
  exports.Set("waitEvent", Napi::Function::New(env, WaitEvent));
  exports.Set("closeHandle", Napi::Function::New(env, CloseHandleKit));
  exports.Set("lastError", Napi::Function::New(env, LastErrorKit));
  exports.Set("isHandleOpen", Napi::Function::New(env, IsHandleOpen));
  exports.Set("setInheritable", Napi::Function::New(env, SetInheritable));
  exports.Set("isInheritable", Napi::Function::New(env, IsInheritable));
  exports.Set("openHandleCount", Napi::Function::New(env, OpenHandleCount));
  exports.Set("apiVersionOf", Napi::Function::New(env, ApiVersionOf));
  exports.Set("mappedViewCount", Napi::Function::New(env, MappedViewCount));
  exports.Set("wineVersion", Napi::Function::New(env, WineVersion));
  exports.Set("platformAbi", Napi::Function::New(env, PlatformAbi));
#ifndef _WIN32
  exports.Set("otherCode", Napi::Function::New(env, OtherCode));
  exports.Set("watchCounts", Napi::Function::New(env, WatchCounts));
  exports.Set("fillCounter", Napi::Function::New(env, FillCounter));
  exports.Set("emulationProbe", Napi::Function::New(env, EmulationProbe));
#endif
#ifdef _WIN32
  exports.Set("delayLoadAnswer", Napi::Function::New(env, DelayLoadAnswer));
  exports.Set("moduleHandle", Napi::Function::New(env, ModuleHandle));
  exports.Set("loadLibrary", Napi::Function::New(env, LoadLibraryKit));
  exports.Set("freeLibrary", Napi::Function::New(env, FreeLibraryKit));
  exports.Set("pipeSecurity", Napi::Function::New(env, PipeSecurity));
  exports.Set("grantedAccess", Napi::Function::New(env, GrantedAccess));
  exports.Set("handlesFromEnvironment", Napi::Function::New(env, HandlesFromEnvironment));
#endif
  return exports;
}

}  // namespace

NODE_API_MODULE(qhb_test_kit, Init)
