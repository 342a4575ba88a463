// The one header through which the add-on reaches the operating system.
//
// The logic above this layer is written once against the Win32 names it
// uses. On Windows they are the SDK's own; elsewhere they are our own
// implementation of exactly those operations (see posix/win32.h), where a
// handle value is a file descriptor of this process.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off: winsock2 must precede windows.h, iphlpapi precedes icmpapi,
// winternl gives icmpapi the IO_STATUS_BLOCK of asynchronous echoes.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winternl.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on
#else
#include "posix/win32.h"
#include "posix/iphlpapi.h"
#include "posix/event_set.h"
#endif

#include <cstddef>

// The process-wide state every module of the package shares (one platform
// library beside the modules): the exit-time registry on both platforms,
// and on Linux the table of verified descriptors and the eventfd watchdog.
#include "platform/library/qhb_platform.h"

namespace qhb::platform {

// True when every page of a view just mapped (`bytes` from `base`) can be read
// and written without a fault, whatever the peer does later. Windows: the
// pages are committed and read-write; a section made with SEC_RESERVE maps
// pages its maker may never commit, and the first access to one would raise
// an access violation and end the process. Linux: always true, since the
// layer maps only files sealed against shrinking, whose pages are always
// there.
bool ViewWhollyCommitted(const void* base, std::size_t bytes);

// Held by every open bridge: keeps the eventfd watchdog looking at the calls
// in flight (Linux); nothing on Windows, whose SetEvent never waits.
class WatchHold {
 public:
  WatchHold() {
#ifndef _WIN32
    qhb_watch_hold();
#endif
  }
  ~WatchHold() { Release(); }
  WatchHold(const WatchHold&) = delete;
  WatchHold& operator=(const WatchHold&) = delete;

  void Release() {
#ifndef _WIN32
    if (held_) qhb_watch_release();
#endif
    held_ = false;
  }

 private:
  bool held_ = true;
};

}  // namespace qhb::platform
