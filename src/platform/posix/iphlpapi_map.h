// The pure translations between what Linux reports and what the IP Helper
// functions answer on Windows.
#pragma once

#include <cstdint>

#include "iphlpapi.h"

namespace qhb::platform {

// A round-trip figure the kernel keeps in microseconds, as whole
// milliseconds: 0 (nothing measured yet) stays 0, any measured figure rounds
// up, so that a round trip below a millisecond never reads as "not measured".
ULONG MillisecondsFromMicroseconds(std::uint32_t microseconds);

// A Linux TCP state number (TCP_ESTABLISHED = 1 ... TCP_NEW_SYN_RECV = 12) as
// Windows numbers it (MIB_TCP_STATE_*).
DWORD MibTcpStateFromLinux(std::uint8_t state);

// The IP status code Windows reports for an ICMP error of this type and code
// sent back for an echo request.
ULONG IpStatusFromIcmpError(std::uint8_t type, std::uint8_t code);

// The IP status code for an echo request the local stack refused (errno).
ULONG IpStatusFromSendError(int error);

// What the kernel reports of one connection (struct tcp_info), in its units.
struct LinuxTcpFigures {
  std::uint32_t rttUs = 0;     // smoothed round trip; 0 until the first measurement
  std::uint32_t rttVarUs = 0;  // its mean deviation
  std::uint32_t minRttUs = 0;  // windowed minimum; all bits set until measured
  std::uint32_t rtoUs = 0;
  std::uint32_t sndMss = 0;
  std::uint32_t totalRetrans = 0;
};

// Fills the path statistics record from those figures; fields Linux has no
// figure for are 0.
void FillPathRod(const LinuxTcpFigures& figures, TCP_ESTATS_PATH_ROD_v0& rod);

// The order of a sorted TCP table: local address, local port, remote address,
// remote port, each compared as a number.
bool TcpRowLess(const MIB_TCPROW_OWNER_PID& a, const MIB_TCPROW_OWNER_PID& b);

}  // namespace qhb::platform
