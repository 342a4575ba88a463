#include "sock_diag.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>

#include "errno_map.h"

namespace qhb::platform {

namespace {

// The caller must have checked that the message holds a whole inet_diag_msg. Addresses and ports
// stay in network byte order, as TcpRowLess expects. The owning process is not filled in; the
// inode is what identifies the holder.
DiagSocket SocketFromMessage(const nlmsghdr* header) {
  const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  DiagSocket socket;
  socket.row.dwState = MibTcpStateFromLinux(message->idiag_state);
  socket.row.dwLocalAddr = message->id.idiag_src[0];
  socket.row.dwLocalPort = message->id.idiag_sport;
  socket.row.dwRemoteAddr = message->id.idiag_dst[0];
  socket.row.dwRemotePort = message->id.idiag_dport;
  socket.inode = message->idiag_inode;

  // What remains after the fixed part is attributes: 16 bytes of header and 72 of inet_diag_msg
  // leave 12 of a 100-byte message. Without an INET_DIAG_INFO attribute the figures stay 0.
  int left = static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(*message)));
  for (auto* attr = reinterpret_cast<const rtattr*>(message + 1); left > 0 && RTA_OK(attr, left);
       attr = RTA_NEXT(attr, left)) {
    if (attr->rta_type != INET_DIAG_INFO) continue;
    // Older kernels send a shorter tcp_info; what they leave out reads as 0.
    tcp_info info{};
    // The smaller size bounds the copy both ways: a newer kernel's longer tcp_info is cut to the
    // fields known here.
    std::memcpy(&info, RTA_DATA(attr), std::min<std::size_t>(RTA_PAYLOAD(attr), sizeof(info)));
    socket.figures.rttUs = info.tcpi_rtt;
    socket.figures.rttVarUs = info.tcpi_rttvar;
    socket.figures.minRttUs = info.tcpi_min_rtt;
    socket.figures.rtoUs = info.tcpi_rto;
    socket.figures.sndMss = info.tcpi_snd_mss;
    socket.figures.totalRetrans = info.tcpi_total_retrans;
  }
  return socket;
}

// A netlink error is an errno negated; a figure that is none (positive, or
// INT_MIN, which has no negation) is a failure we cannot name.
DWORD Win32FromNetlinkError(int error) {
  if (error >= 0 || error < -4095) return ERROR_GEN_FAILURE;
  return Win32FromErrno(-error);
}

}  // namespace

bool SentByKernel(const sockaddr_nl& from, socklen_t length) {
  return length >= sizeof(from) && from.nl_family == AF_NETLINK && from.nl_pid == 0;
}

DiagReplies ReadDiagReplies(const void* buffer, std::size_t size, std::uint32_t sequence, bool exact,
                            std::vector<DiagSocket>& out, DWORD* code) {
  int left = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
  for (auto* header = static_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_seq != sequence) continue;
    if (header->nlmsg_type == NLMSG_DONE) {
      *code = ERROR_SUCCESS;
      return DiagReplies::Done;
    }
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
        *code = ERROR_GEN_FAILURE;
        return DiagReplies::Done;
      }
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      if (error->error == 0) {
        *code = ERROR_SUCCESS;
      } else if (exact && error->error == -ENOENT) {
        *code = ERROR_NOT_FOUND;
      } else {
        *code = Win32FromNetlinkError(error->error);
      }
      return DiagReplies::Done;
    }
    if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      out.push_back(SocketFromMessage(header));
      if (exact) {
        *code = ERROR_SUCCESS;
        return DiagReplies::Done;
      }
    }
  }
  return DiagReplies::More;
}

bool RemoteEndpointFilter(const std::vector<std::pair<std::uint32_t, std::uint16_t>>& endpoints,
                          std::vector<unsigned char>& program) {
  // Per endpoint a condition and a jump: the condition's match falls through
  // to the jump, which accepts (runs off the end); its miss skips the jump.
  // After the last, a jump past the end rejects. The kernel checks that
  // every operation is reached along the "yes" offsets, which this layout
  // keeps.
  constexpr std::size_t kOp = sizeof(inet_diag_bc_op);
  constexpr std::size_t kCondition = kOp + sizeof(inet_diag_hostcond) + sizeof(std::uint32_t);
  static_assert(kCondition == 16);
  constexpr std::size_t kPair = kCondition + kOp;
  // The program travels in an attribute whose length is 16 bits; every
  // jump in it is shorter than the program.
  if (endpoints.size() > (kMaxFilterAttribute - RTA_LENGTH(kOp)) / kPair) return false;
  const std::size_t total = endpoints.size() * kPair + kOp;
  program.assign(total, 0);
  std::size_t at = 0;
  for (const auto& endpoint : endpoints) {
    inet_diag_bc_op condition{};
    condition.code = INET_DIAG_BC_D_COND;
    condition.yes = kCondition;
    condition.no = static_cast<unsigned short>(kPair);
    inet_diag_hostcond host{};
    host.family = AF_INET;
    host.prefix_len = 32;
    host.port = endpoint.second;
    std::memcpy(program.data() + at, &condition, kOp);
    std::memcpy(program.data() + at + kOp, &host, sizeof(host));
    std::memcpy(program.data() + at + kOp + sizeof(host), &endpoint.first, sizeof(endpoint.first));
    at += kCondition;
    inet_diag_bc_op accept{};
    accept.code = INET_DIAG_BC_JMP;
    accept.yes = kOp;
    accept.no = static_cast<unsigned short>(total - at);
    std::memcpy(program.data() + at, &accept, kOp);
    at += kOp;
  }
  inet_diag_bc_op reject{};
  reject.code = INET_DIAG_BC_JMP;
  reject.yes = kOp;
  reject.no = 2 * kOp;
  std::memcpy(program.data() + at, &reject, sizeof(reject));
  return true;
}

}  // namespace qhb::platform
