#pragma once
// Handles are descriptors: the conversions both sides of the layer use.

#include <cerrno>
#include <climits>
#include <cstdint>

#include <fcntl.h>
#include <unistd.h>

#include "win32.h"

namespace qhb::platform {

// A descriptor in a handle value, or -1 when the value cannot be one.
inline int FdOf(HANDLE handle) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  if (value > static_cast<std::uintptr_t>(INT_MAX)) return -1;
  return static_cast<int>(value);
}

inline HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(fd)); }

// Descriptor 0 would read as "no handle"; a descriptor landing there is moved
// up (close-on-exec). Takes what an open gave, -1 included; returns the
// descriptor to use, or -1 with errno set.
inline int OffZero(int fd) {
  if (fd != 0) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
  const int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

}  // namespace qhb::platform
