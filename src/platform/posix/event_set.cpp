#include "event_set.h"

#include <cerrno>

#include <sys/epoll.h>
#include <unistd.h>

#include "descriptors.h"
#include "errno_map.h"

namespace qhb::platform {

int OpenEventSet(const HANDLE* events, std::size_t count) {
  const int set = epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) {
    SetLastError(Win32FromErrno(errno));
    return -1;
  }
  for (std::size_t i = 0; i < count; ++i) {
    // One event given for several slots is watched once.
    bool seen = false;
    for (std::size_t j = 0; j < i; ++j) seen = seen || events[j] == events[i];
    if (seen) continue;
    epoll_event watched{};
    watched.events = EPOLLIN;
    watched.data.u64 = i;
    if (epoll_ctl(set, EPOLL_CTL_ADD, FdOf(events[i]), &watched) != 0) {
      const int error = errno;
      close(set);
      SetLastError(Win32FromErrno(error));
      return -1;
    }
  }
  return set;
}

void CloseEventSet(int set) {
  if (set >= 0) close(set);
}

}  // namespace qhb::platform
