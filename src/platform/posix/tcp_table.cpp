// POSIX side of IP Helper's TCP table and per-connection statistics, over
// the kernel's socket-diagnostics netlink interface.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>

#include "errno_map.h"
#include "iphlpapi.h"
#include "iphlpapi_map.h"
#include "platform/tcp_rows.h"
#include "sock_diag.h"

namespace {

using qhb::platform::Win32FromErrno;

using qhb::platform::DiagReplies;
using qhb::platform::DiagSocket;

// A netlink socket toward the kernel's socket diagnostics, opened when first
// needed (again after a failed attempt), with the number of its last
// request; closed with its owner.
class DiagChannel {
 public:
  DiagChannel() = default;
  ~DiagChannel() {
    if (fd_ >= 0) close(fd_);
  }
  DiagChannel(const DiagChannel&) = delete;
  DiagChannel& operator=(const DiagChannel&) = delete;
  // 0, or the errno of a socket that could not be opened.
  int Open() {
    if (fd_ < 0) fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return fd_ < 0 ? errno : 0;
  }
  int fd() const { return fd_; }
  std::uint32_t NextSequence() { return ++sequence_; }

 private:
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

// Asks the kernel for its IPv4 TCP sockets: every one in `states` (a mask of
// Linux TCP state bits) that passes `filter` (a socket-diagnostics bytecode;
// none when empty), or, when `exact` is given, the one connection with that
// local and remote address and port (with its tcp_info). Answers 0 or a Win32
// code; ERROR_NOT_FOUND when the exact connection does not exist.
DWORD QueryTcpSockets(DiagChannel& channel, const MIB_TCPROW* exact, std::vector<DiagSocket>& out,
                      std::uint32_t states = ~0u, const std::vector<unsigned char>& filter = {}) {
  if (!filter.empty() && RTA_LENGTH(filter.size()) > qhb::platform::kMaxFilterAttribute) {
    return ERROR_INVALID_PARAMETER;
  }
  if (const int error = channel.Open(); error != 0) return Win32FromErrno(error);
  const std::uint32_t sequence = channel.NextSequence();

  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  };
  const std::size_t filterSize = filter.empty() ? 0 : RTA_SPACE(filter.size());
  std::vector<unsigned char> message(NLMSG_ALIGN(sizeof(Request)) + filterSize);
  Request request{};
  request.header.nlmsg_len = static_cast<std::uint32_t>(message.size());
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | (exact == nullptr ? NLM_F_DUMP : 0);
  request.header.nlmsg_seq = sequence;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = states;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (exact != nullptr) {
    request.body.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    request.body.id.idiag_src[0] = exact->dwLocalAddr;
    request.body.id.idiag_dst[0] = exact->dwRemoteAddr;
    request.body.id.idiag_sport = static_cast<std::uint16_t>(exact->dwLocalPort);
    request.body.id.idiag_dport = static_cast<std::uint16_t>(exact->dwRemotePort);
  }
  std::memcpy(message.data(), &request, sizeof(request));
  if (!filter.empty()) {
    rtattr attr{};
    attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(filter.size()));
    attr.rta_type = INET_DIAG_REQ_BYTECODE;
    unsigned char* at = message.data() + NLMSG_ALIGN(sizeof(Request));
    std::memcpy(at, &attr, sizeof(attr));
    std::memcpy(at + RTA_LENGTH(0), filter.data(), filter.size());
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(channel.fd(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) <
      0) {
    return Win32FromErrno(errno);
  }

  // The kernel never sends a dump part larger than 32 KiB.
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t received = recvfrom(channel.fd(), buffer, sizeof(buffer), MSG_TRUNC,
                                      reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received < 0) {
      if (errno == EINTR) continue;
      return Win32FromErrno(errno);
    }
    // Another process may send to this socket too; only the kernel answers.
    if (!qhb::platform::SentByKernel(from, fromLength)) continue;
    // A truncated datagram loses the rest of this answer; the next request
    // has a new number, so what follows of it is skipped then.
    if (received > static_cast<ssize_t>(sizeof(buffer))) return ERROR_INSUFFICIENT_BUFFER;
    DWORD code = ERROR_SUCCESS;
    if (qhb::platform::ReadDiagReplies(buffer, static_cast<std::size_t>(received), sequence, exact != nullptr, out,
                                       &code) == DiagReplies::Done) {
      return code;
    }
  }
}

// The inode of the socket open at `fd`, or 0 when it holds no socket.
std::uint32_t SocketInodeAt(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  return static_cast<std::uint32_t>(st.st_ino);
}

// Calls `visit(fd, inode)` for each socket among this process's descriptors
// until it answers true; the descriptor it stopped at, or -1.
template <typename Visit>
int ScanOwnSockets(Visit&& visit) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int stopped = -1;
  char link[64];
  while (const dirent* entry = readdir(dir)) {
    const ssize_t n = readlinkat(dirfd(dir), entry->d_name, link, sizeof(link) - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(link, "socket:[%lu]", &inode) != 1) continue;
    const int fd = std::atoi(entry->d_name);
    if (visit(fd, static_cast<std::uint32_t>(inode))) {
      stopped = fd;
      break;
    }
  }
  closedir(dir);
  return stopped;
}

// The inodes of the sockets among this process's descriptors.
std::unordered_set<std::uint32_t> OwnSocketInodes() {
  std::unordered_set<std::uint32_t> inodes;
  ScanOwnSockets([&](int, std::uint32_t inode) {
    inodes.insert(inode);
    return false;
  });
  return inodes;
}

// Every socket inode among this process's descriptors, with its descriptor.
std::unordered_map<std::uint32_t, int> OwnSocketFds() {
  std::unordered_map<std::uint32_t, int> fds;
  ScanOwnSockets([&](int fd, std::uint32_t inode) {
    fds.emplace(inode, fd);
    return false;
  });
  return fds;
}

// Where the process holds its sockets, shared by every thread that asks.
class OwnSockets {
 public:
  // Whether the process holds each of `inodes`: one look through its
  // descriptors at most, and none when each is where it was last seen.
  std::vector<bool> Hold(const std::vector<std::uint32_t>& inodes) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool scanned = false;
    std::vector<bool> held;
    held.reserve(inodes.size());
    for (const std::uint32_t inode : inodes) held.push_back(index_.Holds(inode, SocketInodeAt, OwnSocketFds, scanned));
    return held;
  }

 private:
  std::mutex mutex_;
  qhb::platform::OwnSocketIndex index_;
};

// Never destroyed: sampling threads may still use it while the process exits.
OwnSockets& Owned() {
  static OwnSockets* owned = new OwnSockets;
  return *owned;
}

// The kernel's figures of the connection `row` names, when this process
// holds its socket; ERROR_NOT_FOUND when it is gone or belongs to another.
ULONG LookUpOwnConnection(const MIB_TCPROW* row, qhb::platform::LinuxTcpFigures* figures) {
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  // A socket of its own for each lookup: a session's thread keeps no
  // descriptor open between its cycles.
  DiagChannel channel;
  std::vector<DiagSocket> found;
  found.reserve(1);
  const DWORD result = QueryTcpSockets(channel, row, found);
  if (result != ERROR_SUCCESS) return result;
  if (found.empty()) return ERROR_NOT_FOUND;
  // The kernel's lookup falls back to a listener on the local port: only the
  // connection itself counts.
  const auto& socket = found.front();
  if (socket.row.dwLocalAddr != row->dwLocalAddr || socket.row.dwLocalPort != row->dwLocalPort ||
      socket.row.dwRemoteAddr != row->dwRemoteAddr || socket.row.dwRemotePort != row->dwRemotePort) {
    return ERROR_NOT_FOUND;
  }
  if (!Owned().Hold({socket.inode}).front()) return ERROR_NOT_FOUND;
  if (figures != nullptr) *figures = socket.figures;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD GetExtendedTcpTable(PVOID pTcpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf, TCP_TABLE_CLASS TableClass,
                          ULONG Reserved) {
  if (pdwSize == nullptr || Reserved != 0) return ERROR_INVALID_PARAMETER;
  if (ulAf == AF_INET6) return ERROR_NOT_SUPPORTED;
  if (ulAf != AF_INET) return ERROR_INVALID_PARAMETER;
  if (TableClass != TCP_TABLE_OWNER_PID_ALL && TableClass != TCP_TABLE_OWNER_PID_CONNECTIONS &&
      TableClass != TCP_TABLE_OWNER_PID_LISTENER) {
    return ERROR_NOT_SUPPORTED;
  }
  // A table is read rarely (to find a connection again): on a socket of its own.
  DiagChannel channel;
  std::vector<DiagSocket> sockets;
  const DWORD result = QueryTcpSockets(channel, nullptr, sockets);
  if (result != ERROR_SUCCESS) return result;

  const std::unordered_set<std::uint32_t> own = OwnSocketInodes();
  const DWORD pid = GetCurrentProcessId();
  std::vector<MIB_TCPROW_OWNER_PID> rows;
  rows.reserve(sockets.size());
  for (auto& socket : sockets) {
    const bool listening = socket.row.dwState == MIB_TCP_STATE_LISTEN;
    if (TableClass == TCP_TABLE_OWNER_PID_LISTENER && !listening) continue;
    if (TableClass == TCP_TABLE_OWNER_PID_CONNECTIONS && listening) continue;
    socket.row.dwOwningPid = socket.inode != 0 && own.count(socket.inode) != 0 ? pid : 0;
    rows.push_back(socket.row);
  }
  if (bOrder) std::sort(rows.begin(), rows.end(), qhb::platform::TcpRowLess);

  const std::size_t needed = std::max(sizeof(MIB_TCPTABLE_OWNER_PID),
                                      offsetof(MIB_TCPTABLE_OWNER_PID, table) + rows.size() * sizeof(rows[0]));
  if (needed > 0xFFFFFFFFu) return ERROR_NOT_ENOUGH_MEMORY;
  if (pTcpTable == nullptr || *pdwSize < needed) {
    *pdwSize = static_cast<DWORD>(needed);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  auto* table = static_cast<unsigned char*>(pTcpTable);
  const DWORD count = static_cast<DWORD>(rows.size());
  std::memcpy(table, &count, sizeof(count));
  if (!rows.empty()) {
    std::memcpy(table + offsetof(MIB_TCPTABLE_OWNER_PID, table), rows.data(), rows.size() * sizeof(rows[0]));
  }
  *pdwSize = static_cast<DWORD>(needed);
  return ERROR_SUCCESS;
}

namespace qhb::platform {

// The endpoints are few in the common case (one server, or a handful): then
// the kernel itself keeps back every other connection. For more, it keeps
// back all but the established ones and the rest is matched here, since the
// kernel would run the whole filter for every socket.
constexpr std::size_t kKernelFilteredEndpoints = 16;

DWORD ReadEstablishedTcpRows(const TcpEndpointSet& wanted, std::vector<unsigned char>& buffer,
                             std::vector<MIB_TCPROW_OWNER_PID>& rows) {
  (void)buffer;  // the kernel's answer comes in datagrams of its own size
  if (wanted.empty()) return ERROR_SUCCESS;
  std::vector<unsigned char> filter;
  if (wanted.size() <= kKernelFilteredEndpoints) {
    std::vector<std::pair<std::uint32_t, std::uint16_t>> endpoints;
    for (const auto& endpoint : wanted)
      endpoints.emplace_back(endpoint.addr, ntohs(static_cast<std::uint16_t>(endpoint.port)));
    // Refused, the kernel keeps back only what is not established.
    if (!RemoteEndpointFilter(endpoints, filter)) filter.clear();
  }
  DiagChannel channel;
  std::vector<DiagSocket> sockets;
  constexpr std::uint32_t kEstablished = 1u << 1;  // TCP_ESTABLISHED
  const DWORD result = QueryTcpSockets(channel, nullptr, sockets, kEstablished, filter);
  if (result != ERROR_SUCCESS) return result;

  std::vector<MIB_TCPROW_OWNER_PID> found;
  std::vector<std::uint32_t> inodes;
  for (const auto& socket : sockets) {
    if (socket.row.dwState != MIB_TCP_STATE_ESTAB || wanted.count(RemoteEndpointOf(socket.row)) == 0) continue;
    found.push_back(socket.row);
    inodes.push_back(socket.inode);
  }
  // The owner is looked for only for the connections that match.
  if (!found.empty()) {
    const std::vector<bool> held = Owned().Hold(inodes);
    const DWORD pid = GetCurrentProcessId();
    for (std::size_t i = 0; i < found.size(); ++i) found[i].dwOwningPid = held[i] ? pid : 0;
    std::sort(found.begin(), found.end(), TcpRowLess);
  }
  rows.insert(rows.end(), found.begin(), found.end());
  return ERROR_SUCCESS;
}

}  // namespace qhb::platform

ULONG SetPerTcpConnectionEStats(PMIB_TCPROW Row, TCP_ESTATS_TYPE EstatsType, PUCHAR Rw, ULONG RwVersion, ULONG RwSize,
                                ULONG Offset) {
  if (EstatsType != TcpConnectionEstatsPath) return ERROR_NOT_SUPPORTED;
  if (Row == nullptr || Rw == nullptr || RwVersion != 0 || RwSize != sizeof(TCP_ESTATS_PATH_RW_v0) || Offset != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  // Linux measures every connection all the time; there is nothing to switch.
  return LookUpOwnConnection(Row, nullptr);
}

ULONG GetPerTcpConnectionEStats(PMIB_TCPROW Row, TCP_ESTATS_TYPE EstatsType, PUCHAR Rw, ULONG RwVersion, ULONG RwSize,
                                PUCHAR Ros, ULONG RosVersion, ULONG RosSize, PUCHAR Rod, ULONG RodVersion,
                                ULONG RodSize) {
  if (EstatsType != TcpConnectionEstatsPath) return ERROR_NOT_SUPPORTED;
  // The path statistics have a read/write and a read-only dynamic record,
  // no static one.
  const bool rwOk = Rw == nullptr ? RwSize == 0 : RwVersion == 0 && RwSize == sizeof(TCP_ESTATS_PATH_RW_v0);
  const bool rodOk = Rod == nullptr ? RodSize == 0 : RodVersion == 0 && RodSize == sizeof(TCP_ESTATS_PATH_ROD_v0);
  if (Row == nullptr || !rwOk || Ros != nullptr || RosSize != 0 || !rodOk) return ERROR_INVALID_PARAMETER;
  (void)RosVersion;

  qhb::platform::LinuxTcpFigures figures;
  const ULONG result = LookUpOwnConnection(Row, &figures);
  if (result != ERROR_SUCCESS) return result;
  if (Rw != nullptr) {
    const TCP_ESTATS_PATH_RW_v0 rw{TRUE};
    std::memcpy(Rw, &rw, sizeof(rw));
  }
  if (Rod != nullptr) {
    TCP_ESTATS_PATH_ROD_v0 rod;
    qhb::platform::FillPathRod(figures, rod);
    std::memcpy(Rod, &rod, sizeof(rod));
  }
  return ERROR_SUCCESS;
}
