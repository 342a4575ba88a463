// POSIX side of the platform layer: the Win32 kernel operations over
// file descriptors (memfd for mappings, eventfd for events).
#include "win32.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "descriptors.h"
#include "errno_map.h"
#include "platform/library/qhb_platform.h"
#include "sched_attr.h"

namespace {

using qhb::platform::FdOf;
using qhb::platform::HandleOf;
using qhb::platform::OffZero;

// In the static TLS block (4 bytes of the room glibc keeps for modules loaded
// later): a module's dynamic TLS is allocated lazily per thread and freed as
// each thread ends, and LeakSanitizer's exit-time scan of such blocks has
// crashed ("Tracer caught signal 11" in ScanRangeForPointers) while node's
// threads ended around it.
thread_local DWORD lastError __attribute__((tls_model("initial-exec"))) = ERROR_SUCCESS;

bool Fail(DWORD code) {
  lastError = code;
  return false;
}

bool FailErrno() { return Fail(qhb::platform::Win32FromErrno(errno)); }

// The length of each view the layer mapped (UnmapViewOfFile gets only the
// address). Mapping is not on any hot path, so a plain locked map will do.
std::mutex viewsMutex;
std::unordered_map<std::uintptr_t, std::size_t> views;

// What the layer knows of each descriptor (a verified eventfd, manual-reset
// when the layer made it) is the platform library's one table for the whole
// process; CloseHandle forgets a descriptor, so a number reused by the
// system is verified afresh, by every module alike.
constexpr std::uint32_t kVerifiedEvent = QHB_DESCRIPTOR_EVENT;
constexpr std::uint32_t kManualReset = QHB_DESCRIPTOR_MANUAL_RESET;

// Verifies that fd is an eventfd, and tells whether it is manual-reset. An
// eventfd is an anonymous inode, which it shares with timerfds, signalfds
// and epoll descriptors; only the descriptor's link name tells them apart.
// The answer is kept until CloseHandle.
bool LookUpEvent(int fd, bool* manualReset) {
  if (fd < 0) return Fail(ERROR_INVALID_HANDLE);
  const std::uint32_t known = qhb_descriptor_flags(fd);
  if (known & kVerifiedEvent) {
    *manualReset = (known & kManualReset) != 0;
    return true;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != 0) return Fail(ERROR_INVALID_HANDLE);
  char link[64];
  char path[32];
  std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(path, link, sizeof(link) - 1);
  if (n < 0) return Fail(ERROR_INVALID_HANDLE);
  link[n] = '\0';
  if (std::strcmp(link, "anon_inode:[eventfd]") != 0) return Fail(ERROR_INVALID_HANDLE);
  *manualReset = false;
  qhb_descriptor_set(fd, kVerifiedEvent);
  return true;
}

std::uint64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD code) { lastError = code; }

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
  const int fd = FdOf(mapping);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  const bool wantsWrite = (desiredAccess & FILE_MAP_WRITE) != 0;
  if (flags < 0 || (wantsWrite && (flags & O_ACCMODE) != O_RDWR)) {
    Fail(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const std::uint64_t offset = (static_cast<std::uint64_t>(offsetHigh) << 32) | offsetLow;
  // Windows places views on its 64 KiB allocation granularity.
  if (offset % 65536u != 0) {
    Fail(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  // A file that is not sealed against shrinking could be truncated by the peer
  // while mapped; refuse it unless the seal can be added here.
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0) {
    Fail(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (!(seals & F_SEAL_SHRINK) && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
    Fail(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // Sizes are taken after sealing: the file can only grow from here on.
  if (fstat(fd, &st) != 0) {
    FailErrno();
    return nullptr;
  }
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  if (offset > fileSize) {
    Fail(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (bytes == 0) bytes = static_cast<SIZE_T>(fileSize - offset);
  if (bytes == 0 || bytes > fileSize - offset) {
    // Windows refuses a view that extends beyond the section this way.
    Fail(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const int prot = PROT_READ | (wantsWrite ? PROT_WRITE : 0);
  void* base = mmap(nullptr, bytes, prot, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (base == MAP_FAILED) {
    FailErrno();
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(viewsMutex);
  views[reinterpret_cast<std::uintptr_t>(base)] = bytes;
  return base;
}

BOOL UnmapViewOfFile(LPCVOID base) {
  std::size_t length = 0;
  {
    std::lock_guard<std::mutex> lock(viewsMutex);
    auto found = views.find(reinterpret_cast<std::uintptr_t>(base));
    if (found == views.end()) return Fail(ERROR_INVALID_ADDRESS);
    length = found->second;
    views.erase(found);
  }
  if (munmap(const_cast<void*>(base), length) != 0) return FailErrno();
  return TRUE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  // Named events and security descriptors have no meaning for a descriptor.
  if (attributes != nullptr || name != nullptr) {
    Fail(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  const int handleFd = OffZero(eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (handleFd < 0) {
    FailErrno();
    return nullptr;
  }
  if (!qhb_descriptor_set(handleFd, kVerifiedEvent | (manualReset ? kManualReset : 0))) {
    // Without its entry the event could not be told manual-reset later.
    close(handleFd);
    Fail(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return HandleOf(handleFd);
}

BOOL SetEvent(HANDLE event) {
  const int fd = FdOf(event);
  bool manualReset = false;
  if (!LookUpEvent(fd, &manualReset)) return FALSE;
  if (const int error = qhb_eventfd_add_one(fd, QHB_EVENTFD_BEST)) return Fail(qhb::platform::Win32FromErrno(error));
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  const int fd = FdOf(event);
  bool manualReset = false;
  if (!LookUpEvent(fd, &manualReset)) return FALSE;
  const int error = qhb_eventfd_take(fd, QHB_EVENTFD_BEST);
  if (error != 0 && error != EAGAIN) return Fail(qhb::platform::Win32FromErrno(error));
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr || waitAll) {
    Fail(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // A handle named twice waits as Windows' wait-any does: its signal is
  // taken once, and the lowest index naming it is the answer.
  pollfd fds[MAXIMUM_WAIT_OBJECTS];
  bool manual[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    const int fd = FdOf(handles[i]);
    if (!LookUpEvent(fd, &manual[i])) return WAIT_FAILED;
    fds[i] = pollfd{fd, POLLIN, 0};
  }
  const std::uint64_t start = MonotonicMs();
  for (;;) {
    int timeout = -1;
    if (milliseconds != INFINITE) {
      const std::uint64_t elapsed = MonotonicMs() - start;
      timeout = elapsed >= milliseconds ? 0 : static_cast<int>(milliseconds - elapsed);
    }
    const int ready = poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      FailErrno();
      return WAIT_FAILED;
    }
    for (DWORD i = 0; i < count; ++i) {
      if (fds[i].revents & (POLLERR | POLLNVAL)) {
        Fail(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      if (!(fds[i].revents & POLLIN)) continue;
      if (manual[i]) return WAIT_OBJECT_0 + i;
      const int error = qhb_eventfd_take(fds[i].fd, QHB_EVENTFD_BEST);
      if (error == 0) return WAIT_OBJECT_0 + i;
      if (error != EAGAIN) {
        Fail(qhb::platform::Win32FromErrno(error));
        return WAIT_FAILED;
      }
      // Another waiter took this signal; look at the higher indices, then poll again.
    }
    if (ready == 0) return WAIT_TIMEOUT;
  }
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

BOOL CloseHandle(HANDLE handle) {
  const int fd = FdOf(handle);
  if (fd < 0) return Fail(ERROR_INVALID_HANDLE);
  qhb_descriptor_forget(fd);
  if (close(fd) != 0 && errno != EINTR) return FailErrno();
  return TRUE;
}

ULONGLONG GetTickCount64() { return MonotonicMs(); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

HANDLE GetCurrentThread() {
  // Windows' pseudo-handle for the calling thread.
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));
}

namespace {

// Kernels from 6.12 on give an ordinary thread the slice it asks for in
// sched_runtime: a thread with a short slice preempts the one that woke it
// at once and gives the CPU back sooner. Older kernels ignore the field.
constexpr std::uint64_t kShortSliceNs = 100000;

}  // namespace

BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (thread != GetCurrentThread()) return Fail(ERROR_INVALID_HANDLE);
#if defined(__linux__) && defined(SYS_sched_setattr) && defined(SYS_sched_getattr)
  // Only a thread of the ordinary policy is touched, with its nice value
  // kept; a real-time or batch policy chosen by someone else stays.
  using qhb::platform::kSchedAttrSize;
  qhb::platform::SchedAttr attr{};
  if (syscall(SYS_sched_getattr, 0, &attr, kSchedAttrSize, 0) == 0 && attr.policy == SCHED_OTHER) {
    attr.size = kSchedAttrSize;
    attr.flags = 0;
    attr.runtimeNs = priority > THREAD_PRIORITY_NORMAL ? kShortSliceNs : 0;
    attr.deadlineNs = 0;
    attr.periodNs = 0;
    // Best effort, as the priority is on Windows for an ordinary thread:
    // where the kernel refuses, the default slice stays.
    syscall(SYS_sched_setattr, 0, &attr, 0);
  }
#else
  (void)priority;
#endif
  return TRUE;
}

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name) {
  if (file != INVALID_HANDLE_VALUE || attributes != nullptr || name != nullptr || protect != PAGE_READWRITE) {
    Fail(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  const std::uint64_t size = (static_cast<std::uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
  // Windows refuses a pagefile-backed section without a size this way.
  if (size == 0 || size > static_cast<std::uint64_t>(INT64_MAX)) {
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int fd = OffZero(memfd_create("qhb-mapping", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd < 0) {
    FailErrno();
    return nullptr;
  }
  // Sized first, then sealed: from here on the file can only grow, so no
  // holder of a descriptor can truncate it under a view.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
    const int saved = errno;
    close(fd);
    Fail(saved == EFBIG || saved == ENOSPC ? ERROR_NOT_ENOUGH_MEMORY : qhb::platform::Win32FromErrno(saved));
    return nullptr;
  }
  return HandleOf(fd);
}

BOOL GetHandleInformation(HANDLE handle, DWORD* flags) {
  const int fd = FdOf(handle);
  if (flags == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const int fdFlags = fd < 0 ? -1 : fcntl(fd, F_GETFD);
  if (fdFlags < 0) return Fail(ERROR_INVALID_HANDLE);
  *flags = (fdFlags & FD_CLOEXEC) ? 0 : HANDLE_FLAG_INHERIT;
  return TRUE;
}

BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) {
  const int fd = FdOf(handle);
  const int fdFlags = fd < 0 ? -1 : fcntl(fd, F_GETFD);
  if (fdFlags < 0) return Fail(ERROR_INVALID_HANDLE);
  if ((mask & ~HANDLE_FLAG_INHERIT) != 0) return Fail(ERROR_INVALID_PARAMETER);
  if (!(mask & HANDLE_FLAG_INHERIT)) return TRUE;
  const int wanted = (flags & HANDLE_FLAG_INHERIT) ? (fdFlags & ~FD_CLOEXEC) : (fdFlags | FD_CLOEXEC);
  if (fcntl(fd, F_SETFD, wanted) != 0) return FailErrno();
  return TRUE;
}

HANDLE GetCurrentProcess() {
  // Windows' pseudo-handle for the calling process.
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
}

BOOL GetProcessAffinityMask(HANDLE process, PDWORD_PTR processMask, PDWORD_PTR systemMask) {
  if (process != GetCurrentProcess()) return Fail(ERROR_INVALID_HANDLE);
  if (processMask == nullptr || systemMask == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // The main thread's set is the one the process was started with (taskset,
  // a container's cpuset).
  if (sched_getaffinity(getpid(), sizeof(allowed), &allowed) != 0) return FailErrno();
  DWORD_PTR mask = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) mask |= DWORD_PTR{1} << (cpu % 64);
  }
  DWORD_PTR online = 0;
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  for (long cpu = 0; cpu < count; ++cpu) online |= DWORD_PTR{1} << (cpu % 64);
  *processMask = mask;
  *systemMask = online | mask;
  return TRUE;
}

DWORD GetActiveProcessorCount(WORD group) {
  if (group != ALL_PROCESSOR_GROUPS && group != 0) {
    Fail(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  if (count < 1) {
    FailErrno();
    return 0;
  }
  return static_cast<DWORD>(count);
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD desiredAccess,
                     BOOL inheritHandle, DWORD options) {
  if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess()) {
    return Fail(ERROR_NOT_SUPPORTED);
  }
  if (target == nullptr || (options & ~(DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) != 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const int fd = FdOf(source);
  const int accessMode = fd < 0 ? -1 : fcntl(fd, F_GETFL);
  if (accessMode < 0) return Fail(ERROR_INVALID_HANDLE);
  int copy = -1;
  const bool readOnly = !(options & DUPLICATE_SAME_ACCESS) && (desiredAccess & FILE_MAP_READ) &&
                        !(desiredAccess & FILE_MAP_WRITE) && (accessMode & O_ACCMODE) != O_RDONLY;
  if (readOnly) {
    // A read-only copy of a file is a new open of it, which only a regular
    // file (a mapping's memfd) allows.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    char path[32];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    copy = OffZero(open(path, O_RDONLY | O_CLOEXEC));
  } else {
    const bool wantsWrite = !(options & DUPLICATE_SAME_ACCESS) && (desiredAccess & FILE_MAP_WRITE);
    if (wantsWrite && (accessMode & O_ACCMODE) != O_RDWR) return Fail(ERROR_ACCESS_DENIED);
    copy = fcntl(fd, F_DUPFD_CLOEXEC, 1);
  }
  if (copy < 0) return FailErrno();
  if (inheritHandle && fcntl(copy, F_SETFD, 0) != 0) {
    const int saved = errno;
    close(copy);
    return Fail(qhb::platform::Win32FromErrno(saved));
  }
  // A copy of an event is the same event: it keeps what the layer knows of
  // it (a manual-reset event stays one).
  const std::uint32_t known = qhb_descriptor_flags(fd);
  if (known != 0) qhb_descriptor_set(copy, known);
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
  *target = HandleOf(copy);
  return TRUE;
}
