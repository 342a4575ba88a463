#include "iphlpapi_map.h"

#include <algorithm>
#include <cerrno>
#include <tuple>

namespace qhb::platform {

ULONG MillisecondsFromMicroseconds(std::uint32_t microseconds) {
  return microseconds / 1000u + (microseconds % 1000u != 0 ? 1u : 0u);
}

DWORD MibTcpStateFromLinux(std::uint8_t state) {
  switch (state) {
    case 1: return MIB_TCP_STATE_ESTAB;
    case 2: return MIB_TCP_STATE_SYN_SENT;
    case 3: return MIB_TCP_STATE_SYN_RCVD;
    case 4: return MIB_TCP_STATE_FIN_WAIT1;
    case 5: return MIB_TCP_STATE_FIN_WAIT2;
    case 6: return MIB_TCP_STATE_TIME_WAIT;
    case 7: return MIB_TCP_STATE_CLOSED;
    case 8: return MIB_TCP_STATE_CLOSE_WAIT;
    case 9: return MIB_TCP_STATE_LAST_ACK;
    case 10: return MIB_TCP_STATE_LISTEN;
    case 11: return MIB_TCP_STATE_CLOSING;
    case 12: return MIB_TCP_STATE_SYN_RCVD;  // a request not yet a full socket
    default: return MIB_TCP_STATE_CLOSED;
  }
}

ULONG IpStatusFromIcmpError(std::uint8_t type, std::uint8_t code) {
  switch (type) {
    case 3:  // destination unreachable
      switch (code) {
        case 0:   // network
        case 6:   // network unknown
        case 9:   // network administratively prohibited
        case 11:  // network for this type of service
          return IP_DEST_NET_UNREACHABLE;
        case 1:   // host
        case 7:   // host unknown
        case 8:   // source host isolated
        case 10:  // host administratively prohibited
        case 12:  // host for this type of service
        case 13:  // communication administratively prohibited
          return IP_DEST_HOST_UNREACHABLE;
        case 2: return IP_DEST_PROT_UNREACHABLE;
        case 3: return IP_DEST_PORT_UNREACHABLE;
        case 4: return IP_PACKET_TOO_BIG;  // fragmentation needed
        case 5: return IP_BAD_ROUTE;       // source route failed
        default: return IP_DEST_UNREACHABLE;
      }
    case 4: return IP_SOURCE_QUENCH;
    case 11: return code == 0 ? IP_TTL_EXPIRED_TRANSIT : IP_TTL_EXPIRED_REASSEM;
    case 12: return IP_PARAM_PROBLEM;
    default: return IP_GENERAL_FAILURE;
  }
}

ULONG IpStatusFromSendError(int error) {
  switch (error) {
    case ENETUNREACH: return IP_DEST_NET_UNREACHABLE;
    case EHOSTUNREACH: return IP_DEST_HOST_UNREACHABLE;
    case EMSGSIZE: return IP_PACKET_TOO_BIG;
    case ENOBUFS:
    case ENOMEM: return IP_NO_RESOURCES;
    default: return IP_GENERAL_FAILURE;
  }
}

void FillPathRod(const LinuxTcpFigures& figures, TCP_ESTATS_PATH_ROD_v0& rod) {
  rod = TCP_ESTATS_PATH_ROD_v0{};
  // Linux publishes no raw per-ack sample: its smoothed round trip is the
  // latest figure it has, and it is never older than one acknowledgement.
  rod.SampleRtt = MillisecondsFromMicroseconds(figures.rttUs);
  rod.SmoothedRtt = rod.SampleRtt;
  rod.RttVar = MillisecondsFromMicroseconds(figures.rttVarUs);
  rod.MinRtt = figures.minRttUs == 0xFFFFFFFFu ? 0 : MillisecondsFromMicroseconds(figures.minRttUs);
  // Linux keeps no maximum; the largest figure it does keep is non-zero
  // exactly when a round trip was measured.
  rod.MaxRtt = std::max(rod.SampleRtt, rod.MinRtt);
  rod.CurRto = MillisecondsFromMicroseconds(figures.rtoUs);
  rod.CurMss = figures.sndMss;
  rod.PktsRetrans = figures.totalRetrans;
}

bool TcpRowLess(const MIB_TCPROW_OWNER_PID& a, const MIB_TCPROW_OWNER_PID& b) {
  auto key = [](const MIB_TCPROW_OWNER_PID& row) {
    return std::make_tuple(ntohl(row.dwLocalAddr), ntohs(static_cast<std::uint16_t>(row.dwLocalPort)),
                           ntohl(row.dwRemoteAddr), ntohs(static_cast<std::uint16_t>(row.dwRemotePort)));
  };
  return key(a) < key(b);
}

}  // namespace qhb::platform
