// What the ICMP echo files share: the clocks an echo is timed on, a poll
// until a deadline, and the header of one read with control messages.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "icmp_parse.h"

namespace qhb::platform {

inline std::uint64_t ClockNs(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return Nanoseconds(ts);
}

inline std::uint64_t MonotonicNs() { return ClockNs(CLOCK_MONOTONIC); }

// The clock the kernel stamps received packets with (SO_TIMESTAMPNS).
inline std::uint64_t RealtimeNs() { return ClockNs(CLOCK_REALTIME); }

// poll() for what is left until `deadlineNs` (CLOCK_MONOTONIC), in whole
// milliseconds rounded up: the caller looks at the deadline again after.
inline int PollUntil(pollfd* polled, nfds_t count, std::uint64_t nowNs, std::uint64_t deadlineNs) {
  const std::uint64_t leftMs = (deadlineNs - nowNs + 999999u) / 1000000u;
  return poll(polled, count, static_cast<int>(std::min<std::uint64_t>(leftMs, INT_MAX)));
}

// The header of one read into `iov`, with room for control messages and,
// when `from` is given, for the sender's address.
template <std::size_t N>
inline msghdr ReadInto(iovec& iov, unsigned char (&control)[N], sockaddr_in* from = nullptr) {
  msghdr message{};
  message.msg_name = from;
  message.msg_namelen = from != nullptr ? sizeof(*from) : 0;
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = N;
  return message;
}

}  // namespace qhb::platform
