// POSIX side of the platform layer: IP Helper's TCP table and per-connection
// statistics over the kernel's socket-diagnostics netlink interface, and its
// ICMP echo over an ICMP socket.
#include "iphlpapi.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/errqueue.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>

#include "descriptors.h"
#include "errno_map.h"
#include "iphlpapi_map.h"
#include "platform/tcp_rows.h"
#include "sock_diag.h"

namespace {

using qhb::platform::FdOf;
using qhb::platform::HandleOf;
using qhb::platform::OffZero;
using qhb::platform::Win32FromErrno;

std::uint64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// ---------------------------------------------------------------------------
// TCP sockets through NETLINK_SOCK_DIAG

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
    const ssize_t received = recv(channel.fd(), buffer, sizeof(buffer), MSG_TRUNC);
    if (received < 0) {
      if (errno == EINTR) continue;
      return Win32FromErrno(errno);
    }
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

// ---------------------------------------------------------------------------
// ICMP echo

struct IcmpHeader {
  std::uint8_t type;
  std::uint8_t code;
  std::uint16_t checksum;
  std::uint16_t id;  // network byte order
  std::uint16_t sequence;
};
static_assert(sizeof(IcmpHeader) == 8);

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kEchoRequest = 8;

std::uint16_t InternetChecksum(const unsigned char* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2 != 0) sum += static_cast<std::uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  return htons(static_cast<std::uint16_t>(~sum));
}

// What this process knows of each ICMP handle it opened: the socket's kind,
// the identifier of its requests (a raw socket's own; a datagram socket's is
// the kernel's), the number of its next request, and whether its kernel
// filter also checks the sequence number.
struct EchoHandle {
  bool raw = false;
  std::uint16_t id = 0;
  std::uint16_t nextSequence = 0;
  bool filterSequence = false;
  IPAddr connectedTo = 0;  // a raw socket's destination once connected to it
};

// Every ICMP handle of the process, by descriptor. Raw handles are given
// identifiers no other raw handle of the process holds, taken in turn from a
// random start, so that an identifier just given back is the last to be
// taken again and two processes rarely share one.
class EchoHandles {
 public:
  // False when every identifier is taken.
  bool Add(int fd, bool raw, EchoHandle& added) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::random_device random;
    if (!started_) {
      cursor_ = static_cast<std::uint16_t>(random());
      started_ = true;
    }
    EchoHandle handle;
    handle.raw = raw;
    // A random first number: a late reply to a closed socket whose
    // identifier a new one got cannot carry the new one's numbers.
    handle.nextSequence = static_cast<std::uint16_t>(random());
    if (raw) {
      if (rawIds_.size() >= 65536) return false;
      while (rawIds_.count(cursor_) != 0) ++cursor_;
      handle.id = cursor_++;
      rawIds_.insert(handle.id);
    }
    handles_[fd] = handle;
    added = handle;
    return true;
  }
  void Remove(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = handles_.find(fd);
    if (found == handles_.end()) return;
    if (found->second.raw) rawIds_.erase(found->second.id);
    handles_.erase(found);
  }
  // The handle as it is before this request, with the request's number
  // taken; false when `fd` is no ICMP handle of ours.
  bool TakeRequest(int fd, EchoHandle& handle, std::uint16_t& sequence) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = handles_.find(fd);
    if (found == handles_.end()) return false;
    handle = found->second;
    sequence = found->second.nextSequence++;
    return true;
  }
  // Another sender uses this raw socket's identifier, or replies come late:
  // from now on its filter also checks each request's number.
  void FilterSequence(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = handles_.find(fd);
    if (found != handles_.end()) found->second.filterSequence = true;
  }
  void Connected(int fd, IPAddr to) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = handles_.find(fd);
    if (found != handles_.end()) found->second.connectedTo = to;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<int, EchoHandle> handles_;
  std::unordered_set<std::uint16_t> rawIds_;
  std::uint16_t cursor_ = 0;
  bool started_ = false;
};

// Never destroyed: sampling threads may still use it while the process exits.
EchoHandles& Echoes() {
  static EchoHandles* handles = new EchoHandles;
  return *handles;
}

// A kernel filter for a raw ICMP socket, so that only what answers its own
// requests is queued on it: echo replies with its identifier (and, when
// `sequence` is given, that number), and ICMP errors quoting an echo request
// with its identifier. Without it every raw socket of the host gets every
// echo reply of the host and drops its own once its queue is full.
// The socket's ICMP_FILTER lets only replies and errors come this far.
int AttachEchoFilter(int fd, std::uint16_t id, const std::uint16_t* sequence) {
  const std::uint32_t seq = sequence != nullptr ? *sequence : 0;
  // Jump offsets count from the next instruction.
  sock_filter program[] = {
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                         // 0: X = length of the IP header
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),                          // 1: A = ICMP type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 5),                   // 2: an echo reply? else to 8
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),                          // 3: A = its identifier
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 0, 11),                 // 4: ours? else reject
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 6),                          // 5: A = its number
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, seq, 8, 0),                 // 6: the one asked for? accept
      BPF_STMT(BPF_RET | BPF_K, sequence != nullptr ? 0u : 0xFFFFu),  // 7: else by the sequence rule
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8),          // 8: an error: A = first byte of the quoted IP header
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0F),      // 9
      BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2),         // 10: its length
      BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),         // 11
      BPF_STMT(BPF_MISC | BPF_TAX, 0),                // 12: X = both headers' lengths
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 12),         // 13: A = the quoted request's identifier
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 0, 1),  // 14: ours? else reject
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFu),             // 15: accept
      BPF_STMT(BPF_RET | BPF_K, 0),                   // 16: reject
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof(filter));
}

// What came back for one request: an echo reply or an ICMP error.
struct EchoOutcome {
  ULONG status = IP_SUCCESS;
  IPAddr from = 0;
  UCHAR ttl = 0;
  const unsigned char* data = nullptr;
  std::size_t dataSize = 0;
};

// Reads one packet from a raw ICMP socket: the IP header, then the ICMP
// message. True when it answers the request (id, sequence) sent to `to`.
bool MatchRawPacket(const unsigned char* packet, std::size_t size, IPAddr to, std::uint16_t id, std::uint16_t sequence,
                    EchoOutcome& outcome) {
  if (size < 20) return false;
  const std::size_t ipLength = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  if (ipLength < 20 || size < ipLength + sizeof(IcmpHeader)) return false;
  IcmpHeader icmp;
  std::memcpy(&icmp, packet + ipLength, sizeof(icmp));
  std::memcpy(&outcome.from, packet + 12, sizeof(outcome.from));
  outcome.ttl = packet[8];
  if (icmp.type == kEchoReply) {
    if (icmp.id != htons(id) || icmp.sequence != htons(sequence)) return false;
    outcome.status = IP_SUCCESS;
    outcome.data = packet + ipLength + sizeof(icmp);
    outcome.dataSize = size - ipLength - sizeof(icmp);
    return true;
  }
  // An ICMP error quotes the IP header and the first 8 bytes of our request.
  const unsigned char* quoted = packet + ipLength + sizeof(icmp);
  const std::size_t quotedSize = size - ipLength - sizeof(icmp);
  if (quotedSize < 20) return false;
  const std::size_t quotedIpLength = static_cast<std::size_t>(quoted[0] & 0x0F) * 4;
  if (quotedIpLength < 20 || quotedSize < quotedIpLength + sizeof(IcmpHeader)) return false;
  IPAddr quotedTo;
  std::memcpy(&quotedTo, quoted + 16, sizeof(quotedTo));
  IcmpHeader request;
  std::memcpy(&request, quoted + quotedIpLength, sizeof(request));
  if (quoted[9] != IPPROTO_ICMP || quotedTo != to || request.type != kEchoRequest || request.id != htons(id) ||
      request.sequence != htons(sequence)) {
    return false;
  }
  outcome.status = qhb::platform::IpStatusFromIcmpError(icmp.type, icmp.code);
  return true;
}

// Reads one packet from an ICMP datagram socket, which receives the ICMP
// message alone and only replies carrying its own identifier.
bool MatchDatagram(const unsigned char* packet, std::size_t size, std::uint16_t sequence, EchoOutcome& outcome) {
  if (size < sizeof(IcmpHeader)) return false;
  IcmpHeader icmp;
  std::memcpy(&icmp, packet, sizeof(icmp));
  if (icmp.type != kEchoReply || icmp.sequence != htons(sequence)) return false;
  outcome.status = IP_SUCCESS;
  outcome.data = packet + sizeof(icmp);
  outcome.dataSize = size - sizeof(icmp);
  return true;
}

// Takes one queued error of an ICMP socket (IP_RECVERR). True when it is
// about the request with this sequence number (and, for a raw socket, whose
// errors every raw socket toward the same destination gets, this identifier).
bool MatchQueuedError(int fd, std::uint16_t sequence, const std::uint16_t* id, EchoOutcome& outcome) {
  unsigned char quoted[64];
  alignas(cmsghdr) unsigned char control[512];
  iovec iov{quoted, sizeof(quoted)};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  const ssize_t size = recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (size < 0) return false;
  // The error quotes our echo request's ICMP header.
  if (size >= static_cast<ssize_t>(sizeof(IcmpHeader))) {
    IcmpHeader request;
    std::memcpy(&request, quoted, sizeof(request));
    if (request.sequence != htons(sequence) || (id != nullptr && request.id != htons(*id))) return false;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
    sock_extended_err error;
    std::memcpy(&error, CMSG_DATA(c), sizeof(error));
    if (error.ee_origin == SO_EE_ORIGIN_ICMP) {
      outcome.status = qhb::platform::IpStatusFromIcmpError(error.ee_type, error.ee_code);
      sockaddr_in offender;
      std::memcpy(&offender, CMSG_DATA(c) + sizeof(error), sizeof(offender));
      outcome.from = offender.sin_addr.s_addr;
    } else {
      outcome.status = qhb::platform::IpStatusFromSendError(static_cast<int>(error.ee_errno));
    }
    return true;
  }
  return false;
}

// The TTL that IP_RECVTTL attached to a received datagram.
UCHAR ReceivedTtl(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_TTL) continue;
    int ttl = 0;
    std::memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
    return static_cast<UCHAR>(ttl);
  }
  return 0;
}

void WriteReply(const EchoOutcome& outcome, std::uint64_t elapsedNs, unsigned char* buffer, DWORD size) {
  ICMP_ECHO_REPLY reply{};
  reply.Address = outcome.from;
  reply.Status = outcome.status;
  // Whole milliseconds, cut down as Windows does: a faster reply reads 0.
  reply.RoundTripTime = static_cast<ULONG>(std::min<std::uint64_t>(elapsedNs / 1000000u, ULONG_MAX));
  reply.Options.Ttl = outcome.ttl;
  // The echoed data follows the reply record in the caller's buffer.
  const std::size_t room = size - sizeof(reply);
  const std::size_t copied = std::min(outcome.dataSize, room);
  reply.DataSize = static_cast<USHORT>(copied);
  reply.Data = buffer + sizeof(reply);
  if (copied != 0) std::memcpy(buffer + sizeof(reply), outcome.data, copied);
  std::memcpy(buffer, &reply, sizeof(reply));
}

DWORD FailEcho(DWORD code) {
  SetLastError(code);
  return 0;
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
    filter = RemoteEndpointFilter(endpoints);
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

HANDLE IcmpCreateFile() {
  bool raw = false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EPROTONOSUPPORT)) {
    // The system gives ICMP datagram sockets to no group of ours.
    raw = true;
    fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  }
  fd = OffZero(fd);
  if (fd < 0) {
    SetLastError(Win32FromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  EchoHandle handle;
  if (!Echoes().Add(fd, raw, handle)) {
    close(fd);
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return INVALID_HANDLE_VALUE;
  }
  bool configured = true;
  if (raw) {
    // A raw socket sees every ICMP message of the host: keep the replies and
    // the errors that can answer an echo request, and of those only what
    // concerns this socket's identifier.
    icmp_filter filter{};
    filter.data = ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_SOURCE_QUENCH) |
                    (1u << ICMP_TIME_EXCEEDED) | (1u << ICMP_PARAMETERPROB));
    // Connected to its destination (at its first request), a raw socket is
    // not even offered the replies from other addresses, and the errors for
    // its requests come through its error queue, as a datagram socket's do.
    const int on = 1;
    configured = setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter)) == 0 &&
                 AttachEchoFilter(fd, handle.id, nullptr) == 0 &&
                 setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof(on)) == 0;
  } else {
    // Errors for our requests come through the socket's error queue.
    const int on = 1;
    configured = setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof(on)) == 0 &&
                 setsockopt(fd, SOL_IP, IP_RECVTTL, &on, sizeof(on)) == 0;
  }
  if (!configured) {
    SetLastError(Win32FromErrno(errno));
    Echoes().Remove(fd);
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  return HandleOf(fd);
}

BOOL IcmpCloseHandle(HANDLE IcmpHandle) {
  const int fd = FdOf(IcmpHandle);
  if (fd < 0 || IcmpHandle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Forgotten before the descriptor is closed, so that a socket opened at
  // the same number meanwhile is not taken for this one.
  Echoes().Remove(fd);
  if (close(fd) != 0 && errno != EINTR) {
    SetLastError(Win32FromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

namespace {

// Whether a packet read from a raw socket is an echo reply with this
// identifier but another number: a late reply, or another sender using the
// same identifier.
bool OtherRequestsReply(const unsigned char* packet, std::size_t size, std::uint16_t id, std::uint16_t sequence) {
  if (size < 20) return false;
  const std::size_t ipLength = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  if (size < ipLength + sizeof(IcmpHeader)) return false;
  IcmpHeader icmp;
  std::memcpy(&icmp, packet + ipLength, sizeof(icmp));
  return icmp.type == kEchoReply && icmp.id == htons(id) && icmp.sequence != htons(sequence);
}

// Throws away what is queued on the socket from earlier requests (late
// replies, errors), so that none of it can be taken for the answer to the
// request about to be sent. True when a raw socket held a reply with its
// identifier and another number. Bounded: a socket queues only so much.
bool DropQueued(int fd, bool raw, std::uint16_t id, std::uint16_t sequence, unsigned char* packet, std::size_t size) {
  // Mostly nothing is queued: one look then.
  pollfd queued{fd, POLLIN, 0};
  if (poll(&queued, 1, 0) == 0) return false;
  bool other = false;
  for (int i = 0; i < 1024; ++i) {
    const ssize_t n = recv(fd, packet, size, MSG_DONTWAIT);
    if (n < 0) break;
    other = other || (raw && OtherRequestsReply(packet, static_cast<std::size_t>(n), id, sequence));
  }
  alignas(cmsghdr) unsigned char control[512];
  for (int i = 0; i < 1024; ++i) {
    iovec iov{packet, size};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    if (recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
  }
  int pending = 0;
  socklen_t length = sizeof(pending);
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length);
  return other;
}

}  // namespace

DWORD IcmpSendEcho2(HANDLE IcmpHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    IPAddr DestinationAddress, LPVOID RequestData, WORD RequestSize,
                    PIP_OPTION_INFORMATION RequestOptions, LPVOID ReplyBuffer, DWORD ReplySize, DWORD Timeout) {
  (void)ApcContext;
  const int fd = FdOf(IcmpHandle);
  EchoHandle handle;
  std::uint16_t sequence = 0;
  if (fd < 0 || IcmpHandle == INVALID_HANDLE_VALUE || !Echoes().TakeRequest(fd, handle, sequence)) {
    return FailEcho(ERROR_INVALID_HANDLE);
  }
  if (Event != nullptr || ApcRoutine != nullptr || RequestOptions != nullptr) return FailEcho(ERROR_NOT_SUPPORTED);
  if (ReplyBuffer == nullptr || (RequestData == nullptr && RequestSize != 0)) {
    return FailEcho(ERROR_INVALID_PARAMETER);
  }
  // Room for one reply record, the echoed data and an ICMP error's 8 bytes.
  // Windows' rule: one reply record, the request data, 8 bytes for an ICMP
  // error and an IO_STATUS_BLOCK.
  if (ReplySize < sizeof(ICMP_ECHO_REPLY) + RequestSize + 8 + sizeof(IO_STATUS_BLOCK)) {
    return FailEcho(ERROR_INSUFFICIENT_BUFFER);
  }
  const bool raw = handle.raw;
  const std::uint16_t rawId = handle.id;

  std::vector<unsigned char> request(sizeof(IcmpHeader) + RequestSize);
  IcmpHeader header{kEchoRequest, 0, 0, htons(rawId), htons(sequence)};
  std::memcpy(request.data(), &header, sizeof(header));
  if (RequestSize != 0) std::memcpy(request.data() + sizeof(header), RequestData, RequestSize);
  header.checksum = InternetChecksum(request.data(), request.size());
  std::memcpy(request.data(), &header, sizeof(header));

  // An error or reply quotes at most a full IP header, 8 bytes and the data.
  std::vector<unsigned char> packet(2 * 60 + 2 * sizeof(IcmpHeader) + RequestSize);
  // The filter first, then the queue emptied: nothing of an earlier request
  // stays queued behind this one.
  if (raw && handle.filterSequence && AttachEchoFilter(fd, rawId, &sequence) != 0) {
    return FailEcho(IP_GENERAL_FAILURE);
  }
  bool sawOther = DropQueued(fd, raw, rawId, sequence, packet.data(), packet.size());

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = DestinationAddress;
  // A connect that fails (no route, say) leaves the socket as it was; the
  // request then meets the same refusal and reports it.
  if (raw && handle.connectedTo != DestinationAddress &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
    Echoes().Connected(fd, DestinationAddress);
  }
  const std::uint64_t start = MonotonicNs();
  if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
    return FailEcho(qhb::platform::IpStatusFromSendError(errno));
  }

  const std::uint64_t deadline = start + static_cast<std::uint64_t>(Timeout) * 1000000u;
  EchoOutcome outcome;
  DWORD answer = 0;
  for (;;) {
    const std::uint64_t now = MonotonicNs();
    if (now >= deadline) {
      SetLastError(IP_REQ_TIMED_OUT);
      break;
    }
    const std::uint64_t waitMs = (deadline - now + 999999u) / 1000000u;
    pollfd polled{fd, POLLIN, 0};
    const int ready = poll(&polled, 1, static_cast<int>(std::min<std::uint64_t>(waitMs, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      SetLastError(IP_GENERAL_FAILURE);
      break;
    }
    if (ready == 0) continue;
    bool matched = false;
    if (polled.revents & POLLERR) {
      // A raw socket may also get the error itself as a packet (when it is
      // not connected, or the destination sent it).
      matched = MatchQueuedError(fd, sequence, raw ? &rawId : nullptr, outcome);
      int pending = 0;
      socklen_t size = sizeof(pending);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size);
    }
    if (!matched && (polled.revents & POLLIN)) {
      sockaddr_in from{};
      alignas(cmsghdr) unsigned char control[64];
      iovec iov{packet.data(), packet.size()};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof(from);
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      const ssize_t size = recvmsg(fd, &message, MSG_DONTWAIT);
      if (size > 0) {
        const auto n = static_cast<std::size_t>(size);
        if (raw) {
          matched = MatchRawPacket(packet.data(), n, DestinationAddress, rawId, sequence, outcome);
          sawOther = sawOther || (!matched && OtherRequestsReply(packet.data(), n, rawId, sequence));
        } else if (MatchDatagram(packet.data(), n, sequence, outcome)) {
          matched = true;
          outcome.from = from.sin_addr.s_addr;
          outcome.ttl = ReceivedTtl(message);
        }
      }
    }
    if (matched) {
      WriteReply(outcome, MonotonicNs() - start, static_cast<unsigned char*>(ReplyBuffer), ReplySize);
      answer = 1;
      break;
    }
  }
  if (sawOther && !handle.filterSequence) Echoes().FilterSequence(fd);
  return answer;
}
