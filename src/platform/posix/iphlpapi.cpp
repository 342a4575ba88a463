// POSIX side of the platform layer: IP Helper's TCP table and per-connection
// statistics over the kernel's socket-diagnostics netlink interface, and its
// ICMP echo over an ICMP datagram socket per handle, or the process's one raw
// ICMP socket.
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
#include <pthread.h>
#include <sys/eventfd.h>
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
#include "icmp_parse.h"
#include "iphlpapi_echo.h"
#include "iphlpapi_map.h"
#include "platform/library/lock.h"
#include "platform/stop_wait.h"
#include "platform/tcp_rows.h"
#include "sock_diag.h"

namespace {

using qhb::platform::FdOf;
using qhb::platform::HandleOf;
using qhb::platform::Nanoseconds;
using qhb::platform::OffZero;
using qhb::platform::Win32FromErrno;

std::uint64_t ClockNs(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return Nanoseconds(ts);
}

std::uint64_t MonotonicNs() { return ClockNs(CLOCK_MONOTONIC); }

// poll() for what is left until `deadlineNs` (CLOCK_MONOTONIC), in whole
// milliseconds rounded up: the caller looks at the deadline again after.
int PollUntil(pollfd* polled, nfds_t count, std::uint64_t nowNs, std::uint64_t deadlineNs) {
  const std::uint64_t leftMs = (deadlineNs - nowNs + 999999u) / 1000000u;
  return poll(polled, count, static_cast<int>(std::min<std::uint64_t>(leftMs, INT_MAX)));
}

using qhb::platform::StopWait;

// The clock the kernel stamps received packets with (SO_TIMESTAMPNS).
std::uint64_t RealtimeNs() { return ClockNs(CLOCK_REALTIME); }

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

// ---------------------------------------------------------------------------
// ICMP echo

using qhb::platform::EchoIdBlock;
using qhb::platform::EchoOutcome;
using qhb::platform::EchoWait;
using qhb::platform::EchoWaits;
using qhb::platform::IcmpHeader;
using qhb::platform::kEchoReply;
using qhb::platform::kEchoRequest;
using qhb::platform::MatchDatagram;
using qhb::platform::ReceivedRealNs;
using qhb::platform::ReceivedTtl;

std::uint16_t InternetChecksum(const unsigned char* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2 != 0) sum += static_cast<std::uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  return htons(static_cast<std::uint16_t>(~sum));
}

// The header of one read into `iov`, with room for control messages and,
// when `from` is given, for the sender's address.
template <std::size_t N>
msghdr ReadInto(iovec& iov, unsigned char (&control)[N], sockaddr_in* from = nullptr) {
  msghdr message{};
  message.msg_name = from;
  message.msg_namelen = from != nullptr ? sizeof(*from) : 0;
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = N;
  return message;
}

// What this process knows of each ICMP handle it opened: the socket's kind,
// the identifier of its requests (a raw handle's own; a datagram socket's is
// the kernel's) and the number of its next request.
struct EchoHandle {
  bool raw = false;
  std::uint16_t id = 0;
  std::uint16_t nextSequence = 0;
  std::uint32_t generation = 0;  // a raw handle's: of the socket it was made for
};

// Every ICMP handle of the process, by descriptor.
class EchoHandles {
 public:
  void Add(int fd, EchoHandle handle) {
    // A random first number: a late reply to a closed handle whose
    // identifier a new one got cannot carry the new one's numbers.
    std::random_device random;
    handle.nextSequence = static_cast<std::uint16_t>(random());
    std::lock_guard<std::mutex> lock(mutex_);
    handles_[fd] = handle;
  }
  // False when `fd` is no ICMP handle of ours.
  bool Remove(int fd, EchoHandle& removed) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = handles_.find(fd);
    if (found == handles_.end()) return false;
    removed = found->second;
    handles_.erase(found);
    return true;
  }
  // The handle, with the number of this request taken; false when `fd` is no
  // ICMP handle of ours.
  bool TakeRequest(int fd, EchoHandle& handle, std::uint16_t& sequence) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = handles_.find(fd);
    if (found == handles_.end()) return false;
    handle = found->second;
    sequence = found->second.nextSequence++;
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<int, EchoHandle> handles_;
};

// Never destroyed: sampling threads may still use it while the process exits.
EchoHandles& Echoes() {
  static EchoHandles* handles = new EchoHandles;
  return *handles;
}

// Only the replies and the errors that can answer an echo request come as
// far as a raw socket's filter.
constexpr std::uint32_t kNotAnswers = ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) |
                                        (1u << ICMP_SOURCE_QUENCH) | (1u << ICMP_TIME_EXCEEDED) |
                                        (1u << ICMP_PARAMETERPROB));

// Wakes the thread of one request: for its answer, or for its turn to read
// the socket. Its own lock, not the socket's: the woken thread does not wait
// for the reader to finish delivering the other packets it read. Each wake
// is promised under the socket's lock (`EchoWait::wakes`) and given after it
// is released; since the signal lives with its request, a request goes only
// once every wake promised to it was given.
class RequestSignal {
 public:
  RequestSignal() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // The time an echo waits is measured on the monotonic clock.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&cond_, &attributes);
    pthread_condattr_destroy(&attributes);
  }
  ~RequestSignal() { pthread_cond_destroy(&cond_); }
  RequestSignal(const RequestSignal&) = delete;
  RequestSignal& operator=(const RequestSignal&) = delete;

  void Wake() {
    qhb::library::Hold hold(lock_);
    ++given_;
    pthread_cond_signal(&cond_);
  }
  // Waits until more than `seen` wakes were given, or until `deadlineNs`
  // (CLOCK_MONOTONIC); the wakes given by then.
  std::uint32_t WaitPast(std::uint32_t seen, std::uint64_t deadlineNs) {
    timespec deadline;
    const std::uint64_t seconds = std::min<std::uint64_t>(deadlineNs / 1000000000u, INT32_MAX);
    deadline.tv_sec = static_cast<time_t>(seconds);
    deadline.tv_nsec = static_cast<long>(deadlineNs % 1000000000u);
    qhb::library::Hold hold(lock_);
    while (given_ == seen && pthread_cond_timedwait(&cond_, lock_.native(), &deadline) != ETIMEDOUT) {
    }
    return given_;
  }
  // Waits until `promised` wakes were given.
  void WaitFor(std::uint32_t promised) {
    qhb::library::Hold hold(lock_);
    while (given_ != promised) pthread_cond_wait(&cond_, lock_.native());
  }

 private:
  qhb::library::Lock lock_;
  pthread_cond_t cond_;
  std::uint32_t given_ = 0;
};

// The process's one raw ICMP socket. The kernel offers every ICMP packet to
// every raw ICMP socket of the namespace, and runs each one's filter on it:
// with a socket per handle, each of N handles' packets costs N, so N
// sessions cost N². One socket costs each packet once. Its filter keeps only
// what can answer the process's identifier block. Each raw handle is a
// descriptor of its own for the socket, so that handle values stay
// descriptors, distinct while open.
//
// No thread of its own reads the socket: the requests that wait take turns.
// One of them at a time reads, hands each answer it finds to the request it
// answers, and when its own answer came or its time is up, passes the turn
// to another that waits. On the loopback, or wherever the answer is queued
// by the time its send returns, a request reads its own answer at once and
// costs one wake-up in all, as a datagram socket's does.
//
// The socket belongs to the network namespace the first raw handle was
// made in. Each socket the process opens has a generation of its own; a
// child made by fork() forgets its parent's socket and opens one of its own
// for its own raw handles, while the raw handles it inherited answer nothing
// there.
class RawEchoSocket {
 public:
  // A descriptor of the socket for a new handle, the handle's identifier and
  // the socket's generation; -1 with `error` set when none can be had.
  int Open(std::uint16_t& id, std::uint32_t& generation, DWORD& error);
  // After the handle's descriptor is closed: its identifier given back, and
  // with the last handle, the socket closed.
  void Close(std::uint16_t id, std::uint32_t generation);
  // Sends `message` on `fd` (at `sentNs`, `sentRealNs` on the kernel's
  // receive-time clock) and waits for its answer until `timeoutMs` has
  // passed. 0 and `wait` filled in, or the IP status of a failure.
  DWORD Exchange(int fd, std::uint16_t id, std::uint32_t generation, std::uint16_t sequence,
                 const std::vector<unsigned char>& message, DWORD timeoutMs, EchoWait& wait, std::uint64_t& sentNs,
                 std::uint64_t& sentRealNs);

 private:
  int OpenLocked(std::uint16_t& id, DWORD& error);
  bool StartLocked(DWORD& error);
  int AttachFilterLocked();
  void CloseSocketLocked();
  void ForgetParentsLocked();
  // The request that is to read next, when none reads: promised a wake, to
  // be given once the lock is released.
  RequestSignal* PassTurnLocked();
  // Reads the socket through `fd` until `own` is answered or `deadlineNs`
  // (CLOCK_MONOTONIC) passes. Only the request whose turn it is reads.
  void ReadUntil(int fd, EchoWait& own, std::uint64_t deadlineNs);
  // Reads what is queued and hands each answer to its request; true, with
  // the rest left queued, once `own` is answered.
  bool DeliverQueued(int fd, EchoWait& own);
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();
  // A stop of the thread that waits for `wait` (StopWait's hook): its
  // wait ends, and when it reads the socket, its poll too.
  struct Cancelling {
    RawEchoSocket* socket;
    EchoWait* wait;
  };
  static void Cancel(void* cancelling);

  qhb::library::Lock lock_;
  int socket_ = -1;
  // Room for the largest IP packet (a reply echoes all the data it was
  // sent), used by the request whose turn it is to read; kept for good, so
  // that no close can take it from under a read.
  std::vector<unsigned char> packet_ = std::vector<unsigned char>(65535);
  EchoWait* reader_ = nullptr;     // the request that reads the socket
  EchoWait* turnGiven_ = nullptr;  // none reads: the request woken to read
  int wakeReader_ = -1;            // an eventfd beside the socket: a stop of the reader
  bool forked_ = false;            // this is a child made by fork(); what is here is its parent's
  bool forkHandled_ = false;
  std::uint32_t generation_ = 0;
  std::uint32_t handles_ = 0;
  std::uint32_t filterSize_ = 0;  // the block size the attached filter accepts
  int ttl_ = 64;
  EchoIdBlock* ids_ = nullptr;  // while the socket is open
  EchoWaits waits_;
};

// Never destroyed: sampling threads may still use it while the process exits.
RawEchoSocket& RawEchoes() {
  static RawEchoSocket* socket = new RawEchoSocket;
  return *socket;
}

int RawEchoSocket::Open(std::uint16_t& id, std::uint32_t& generation, DWORD& error) {
  qhb::library::Hold hold(lock_);
  if (forked_) ForgetParentsLocked();
  const int fd = OpenLocked(id, error);
  generation = generation_;
  if (fd < 0 && handles_ == 0 && socket_ >= 0) CloseSocketLocked();
  return fd;
}

// The lock is held across fork(), so that the child's copy of it is free and
// of a consistent state.
void RawEchoSocket::BeforeFork() { RawEchoes().lock_.Acquire(); }
void RawEchoSocket::AfterForkInParent() { RawEchoes().lock_.Release(); }
void RawEchoSocket::AfterForkInChild() {
  RawEchoSocket& raw = RawEchoes();
  raw.forked_ = true;
  raw.lock_.Release();
}

// In a child made by fork(): the parent's socket and waiting requests are
// not this process's. The socket's descriptor here is closed (the parent's
// stays open).
void RawEchoSocket::ForgetParentsLocked() {
  forked_ = false;
  CloseSocketLocked();
  handles_ = 0;
  reader_ = nullptr;
  turnGiven_ = nullptr;
  waits_ = EchoWaits();
  ++generation_;
}

int RawEchoSocket::OpenLocked(std::uint16_t& id, DWORD& error) {
  if (socket_ < 0 && !StartLocked(error)) return -1;
  std::uint16_t taken = 0;
  bool grew = false;
  if (!ids_->Take(taken, grew)) {
    error = ERROR_TOO_MANY_OPEN_FILES;
    return -1;
  }
  // The filter is made for the block before any request of the new
  // identifier can go out.
  int fd = -1;
  if (ids_->Size() != filterSize_ && AttachFilterLocked() != 0) {
    error = Win32FromErrno(errno);
  } else if ((fd = fcntl(socket_, F_DUPFD_CLOEXEC, 1)) < 0) {
    error = Win32FromErrno(errno);
  }
  if (fd < 0) {
    ids_->Give(taken);
    return -1;
  }
  ++handles_;
  id = taken;
  return fd;
}

int RawEchoSocket::AttachFilterLocked() {
  std::vector<sock_filter> program = qhb::platform::EchoFilterProgram(ids_->Start(), ids_->Size());
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (setsockopt(socket_, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof(filter)) != 0) return -1;
  filterSize_ = ids_->Size();
  return 0;
}

// The kernel turns on the stamping of received packets for the whole system
// only a while after the first socket asks for it (a deferred work item), and
// until then stamps each packet as it is read: a reply queued before a
// request would pass for a newer one. A datagram sent to ourselves over the
// loopback tells when packets are stamped as they come; without a loopback
// there is nothing to learn, and after about a second the wait gives up.
void AwaitReceiveStamps() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t selfSize = sizeof(self);
  const int on = 1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(self)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfSize) == 0 &&
      setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0) {
    for (int tries = 0; tries < 1000; ++tries) {
      const char probe = 0;
      if (sendto(fd, &probe, 1, 0, reinterpret_cast<sockaddr*>(&self), sizeof(self)) != 1) break;
      pollfd readable{fd, POLLIN, 0};
      if (poll(&readable, 1, 1000) != 1) break;
      char received = 0;
      iovec iov{&received, 1};
      alignas(cmsghdr) unsigned char control[64];
      msghdr message = ReadInto(iov, control);
      const std::uint64_t beforeReadNs = RealtimeNs();
      if (recvmsg(fd, &message, MSG_DONTWAIT) != 1) break;
      const std::uint64_t stampNs = ReceivedRealNs(message);
      if (stampNs != 0 && stampNs < beforeReadNs) break;
      usleep(1000);
    }
  }
  close(fd);
}

// Where sessions begin together, their answers come together: room for a
// few thousand of them queued while the request whose turn it is to read
// waits for a CPU.
constexpr int kReceiveBufferBytes = 4 << 20;

bool RawEchoSocket::StartLocked(DWORD& error) {
  const int fd = OffZero(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (fd < 0) {
    error = Win32FromErrno(errno);
    return false;
  }
  const icmp_filter types{kNotAnswers};
  const int on = 1;
  socklen_t ttlSize = sizeof(ttl_);
  std::random_device random;
  ids_ = new EchoIdBlock(static_cast<std::uint16_t>(random()));
  socket_ = fd;
  filterSize_ = 0;
  wakeReader_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The system's TTL, the one a plain send would have; and each packet
  // stamped as the kernel received it, so that what came before a request
  // is told apart.
  const bool started = setsockopt(fd, SOL_RAW, ICMP_FILTER, &types, sizeof(types)) == 0 &&
                       setsockopt(fd, SOL_IP, IP_HDRINCL, &on, sizeof(on)) == 0 &&
                       setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0 &&
                       getsockopt(fd, SOL_IP, IP_TTL, &ttl_, &ttlSize) == 0 && AttachFilterLocked() == 0 &&
                       wakeReader_ >= 0;
  if (!started) {
    error = Win32FromErrno(errno);
    CloseSocketLocked();
    return false;
  }
  AwaitReceiveStamps();
  // Beyond the system's limit where the process may (CAP_NET_ADMIN); the
  // limit otherwise.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes, sizeof(kReceiveBufferBytes)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof(kReceiveBufferBytes));
  }
  if (!forkHandled_) {
    forkHandled_ = pthread_atfork(&RawEchoSocket::BeforeFork, &RawEchoSocket::AfterForkInParent,
                                  &RawEchoSocket::AfterForkInChild) == 0;
  }
  ++generation_;
  return true;
}

void RawEchoSocket::CloseSocketLocked() {
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
  if (wakeReader_ >= 0) close(wakeReader_);
  wakeReader_ = -1;
  filterSize_ = 0;
  delete ids_;
  ids_ = nullptr;
}

void RawEchoSocket::Close(std::uint16_t id, std::uint32_t generation) {
  qhb::library::Hold hold(lock_);
  if (forked_) ForgetParentsLocked();
  if (handles_ == 0 || generation != generation_) return;
  ids_->Give(id);
  if (--handles_ == 0) CloseSocketLocked();
}

RequestSignal* RawEchoSocket::PassTurnLocked() {
  if (reader_ != nullptr || turnGiven_ != nullptr) return nullptr;
  turnGiven_ = waits_.Any();
  if (turnGiven_ == nullptr) return nullptr;
  ++turnGiven_->wakes;
  return static_cast<RequestSignal*>(turnGiven_->waker);
}

// The lock is held only to look a request up: a thread that holds it and
// waits for a CPU holds up every request of the process. Answers for the
// other requests are woken outside it.
bool RawEchoSocket::DeliverQueued(int fd, EchoWait& own) {
  std::vector<unsigned char>& packet = packet_;
  alignas(cmsghdr) unsigned char control[64];
  for (int errors = 0;;) {
    iovec iov{packet.data(), packet.size()};
    msghdr message = ReadInto(iov, control);
    const ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      // An error the kernel recorded on the socket (an ICMP error for an
      // unconnected raw socket) is reported once and cleared, and the error
      // packet itself is read as any other; one that stays ends the reading.
      if (++errors > 16) return false;
      continue;
    }
    // The time of arrival is taken here, not when the waiting thread runs.
    const std::uint64_t arrivalNs = MonotonicNs();
    const auto read = qhb::platform::ReadRawEcho(packet.data(), static_cast<std::size_t>(n), message);
    if (read.packet.kind == qhb::platform::RawEchoPacket::Kind::Other) continue;
    EchoWait* answered = nullptr;
    {
      qhb::library::Hold hold(lock_);
      answered = waits_.Deliver(read.packet, arrivalNs, read.receivedRealNs);
      if (answered == &own) return true;
      if (answered != nullptr) ++answered->wakes;
    }
    if (answered != nullptr) static_cast<RequestSignal*>(answered->waker)->Wake();
  }
}

void RawEchoSocket::ReadUntil(int fd, EchoWait& own, std::uint64_t deadlineNs) {
  int wake = -1;
  {
    qhb::library::Hold hold(lock_);
    wake = wakeReader_;
  }
  for (;;) {
    // Only the request whose turn it is delivers: its own answer comes from
    // its own read.
    if (DeliverQueued(fd, own)) return;
    {
      qhb::library::Hold hold(lock_);
      if (own.cancelled) return;
    }
    const std::uint64_t now = MonotonicNs();
    if (now >= deadlineNs) return;
    pollfd polled[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = PollUntil(polled, 2, now, deadlineNs);
    // A descriptor closed under the wait can give no answer.
    if ((ready < 0 && errno != EINTR) || (polled[0].revents & POLLNVAL) != 0) return;
    // A stop meant for a reader before this one comes to nothing here.
    eventfd_t stops = 0;
    if ((polled[1].revents & POLLIN) != 0) eventfd_read(wake, &stops);
  }
}

void RawEchoSocket::Cancel(void* cancelling) {
  RawEchoSocket& raw = *static_cast<Cancelling*>(cancelling)->socket;
  EchoWait& wait = *static_cast<Cancelling*>(cancelling)->wait;
  RequestSignal* signal = nullptr;
  {
    qhb::library::Hold hold(raw.lock_);
    wait.cancelled = true;
    if (raw.reader_ == &wait) {
      if (raw.wakeReader_ >= 0) eventfd_write(raw.wakeReader_, 1);
    } else {
      ++wait.wakes;
      signal = static_cast<RequestSignal*>(wait.waker);
    }
  }
  if (signal != nullptr) signal->Wake();
}

// The request with an IP header of ours (the kernel fills in the source, the
// length, the packet's number and the checksum). A raw socket sends such a
// packet without taking the socket's lock, where a plain send holds it for
// the whole send (on the loopback, the answer's delivery included), so that
// every handle's request would wait for the others'.
std::vector<unsigned char> EchoDatagram(IPAddr to, int ttl, const std::vector<unsigned char>& message) {
  std::vector<unsigned char> datagram(20 + message.size(), 0);
  datagram[0] = 0x45;  // version 4, 20 bytes of header
  datagram[6] = 0x40;  // don't fragment, as the kernel's own header has it
  datagram[8] = static_cast<unsigned char>(ttl);
  datagram[9] = IPPROTO_ICMP;
  std::memcpy(datagram.data() + 16, &to, sizeof(to));
  std::memcpy(datagram.data() + 20, message.data(), message.size());
  return datagram;
}

// 0, or the errno of a send that failed.
int SendEchoRequest(int fd, IPAddr to, int ttl, const std::vector<unsigned char>& message) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = to;
  const auto datagram = EchoDatagram(to, ttl, message);
  if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address)) >= 0) {
    return 0;
  }
  if (errno != EMSGSIZE) return errno;
  // Larger than the route's MTU, which a packet with our own header may not
  // be: a plain raw socket of its own lets the kernel fragment it. It takes
  // no answers; the shared socket gets them.
  const int plain = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (plain < 0) return errno;
  const icmp_filter none{~0u};
  int error = setsockopt(plain, SOL_RAW, ICMP_FILTER, &none, sizeof(none)) == 0 ? 0 : errno;
  if (error == 0 &&
      sendto(plain, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
    error = errno;
  }
  close(plain);
  return error;
}

DWORD RawEchoSocket::Exchange(int fd, std::uint16_t id, std::uint32_t generation, std::uint16_t sequence,
                              const std::vector<unsigned char>& message, DWORD timeoutMs, EchoWait& wait,
                              std::uint64_t& sentNs, std::uint64_t& sentRealNs) {
  RequestSignal signal;
  wait.waker = &signal;
  wait.wakes = 0;
  wait.cancelled = false;
  int ttl = 0;
  {
    qhb::library::Hold hold(lock_);
    if (forked_) ForgetParentsLocked();
    // A handle of a socket gone (the parent's, in a child) has no answers.
    if (generation != generation_ || socket_ < 0) return IP_GENERAL_FAILURE;
    // What the kernel received before this is not the answer; the clock is
    // the one it stamps packets with.
    wait.madeRealNs = RealtimeNs();
    if (!waits_.Expect(id, sequence, wait)) return IP_GENERAL_FAILURE;
    ttl = ttl_;
  }
  // From here a stop of the waiting thread ends the wait; one that came
  // before sends nothing.
  StopWait* stop = StopWait::Watched();
  Cancelling cancelling{this, &wait};
  const bool stoppedBefore = stop != nullptr && !stop->Hook(&RawEchoSocket::Cancel, &cancelling);
  int sendError = 0;
  if (!stoppedBefore) {
    // Taken just before the send, so that a thread that waits for a CPU
    // after the lock does not count.
    sentRealNs = RealtimeNs();
    sentNs = MonotonicNs();
    sendError = SendEchoRequest(fd, wait.to, ttl, message);
  }
  const bool sent = !stoppedBefore && sendError == 0;
  const std::uint64_t deadlineNs = sent ? sentNs + std::uint64_t{timeoutMs} * 1000000u : 0;
  std::uint32_t seen = 0;
  bool read = false;
  for (;;) {
    {
      qhb::library::Hold hold(lock_);
      if (wait.answered || wait.cancelled) break;
      if (reader_ == nullptr && sent) {
        reader_ = &wait;
        turnGiven_ = nullptr;
        read = true;
      }
    }
    if (read) {
      ReadUntil(fd, wait, deadlineNs);
      break;
    }
    if (MonotonicNs() >= deadlineNs) break;
    seen = signal.WaitPast(seen, deadlineNs);
  }
  // No stop reaches the request after this (one under way is over when
  // Unhook returns).
  if (stop != nullptr && !stoppedBefore) stop->Unhook();
  // Gone from the table (answered, or forgotten now); its turn, to read or
  // to be woken for reading, goes to another request; the wakes promised to
  // it are waited for, since the signal goes with it.
  std::uint32_t promised = 0;
  bool answered = false;
  bool cancelled = stoppedBefore;
  RequestSignal* next = nullptr;
  {
    qhb::library::Hold hold(lock_);
    waits_.Forget(id, sequence, wait);
    answered = wait.answered;
    cancelled = cancelled || wait.cancelled;
    if (read) reader_ = nullptr;
    if (turnGiven_ == &wait) turnGiven_ = nullptr;
    next = PassTurnLocked();
    promised = wait.wakes;
  }
  if (next != nullptr) next->Wake();
  signal.WaitFor(promised);
  if (sendError != 0) return qhb::platform::IpStatusFromSendError(sendError);
  if (answered) return IP_SUCCESS;
  return cancelled ? ERROR_OPERATION_ABORTED : IP_REQ_TIMED_OUT;
}

// Takes one queued error of an ICMP datagram socket (IP_RECVERR). True when
// it is about the request with this sequence number.
bool MatchQueuedError(int fd, std::uint16_t sequence, EchoOutcome& outcome) {
  unsigned char quoted[64];
  alignas(cmsghdr) unsigned char control[512];
  iovec iov{quoted, sizeof(quoted)};
  msghdr message = ReadInto(iov, control);
  const ssize_t size = recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (size < 0) return false;
  const std::size_t received = std::min(static_cast<std::size_t>(size), sizeof(quoted));
  return qhb::platform::MatchQueuedError(message, quoted, received, sequence, outcome);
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

HANDLE IcmpCreateFile() {
  EchoHandle handle;
  int fd = OffZero(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (fd >= 0) {
    // Errors for our requests come through the socket's error queue; each
    // reply comes with its TTL and the time the kernel received it.
    const int on = 1;
    if (setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof(on)) != 0 ||
        setsockopt(fd, SOL_IP, IP_RECVTTL, &on, sizeof(on)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0) {
      SetLastError(Win32FromErrno(errno));
      close(fd);
      return INVALID_HANDLE_VALUE;
    }
  } else if (errno == EACCES || errno == EPERM || errno == EPROTONOSUPPORT) {
    // The system gives ICMP datagram sockets to no group of ours.
    handle.raw = true;
    DWORD error = ERROR_SUCCESS;
    fd = RawEchoes().Open(handle.id, handle.generation, error);
    if (fd < 0) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
  } else {
    SetLastError(Win32FromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  Echoes().Add(fd, handle);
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
  EchoHandle handle;
  const bool ours = Echoes().Remove(fd, handle);
  const bool closed = close(fd) == 0 || errno == EINTR;
  const int error = errno;
  if (ours && handle.raw) RawEchoes().Close(handle.id, handle.generation);
  if (!closed) {
    SetLastError(Win32FromErrno(error));
    return FALSE;
  }
  return TRUE;
}

namespace {

// 0, or the Win32 code for an echo call this layer does not serve.
DWORD RefusedEchoCall(HANDLE Event, PIO_APC_ROUTINE ApcRoutine, LPVOID RequestData, WORD RequestSize,
                      PIP_OPTION_INFORMATION RequestOptions, LPVOID ReplyBuffer, DWORD ReplySize) {
  if (Event != nullptr || ApcRoutine != nullptr || RequestOptions != nullptr) return ERROR_NOT_SUPPORTED;
  if (ReplyBuffer == nullptr || (RequestData == nullptr && RequestSize != 0)) return ERROR_INVALID_PARAMETER;
  // Windows' rule: one reply record, the request data, 8 bytes for an ICMP
  // error and an IO_STATUS_BLOCK.
  if (ReplySize < sizeof(ICMP_ECHO_REPLY) + RequestSize + 8 + sizeof(IO_STATUS_BLOCK)) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  return ERROR_SUCCESS;
}

// The echo request: its ICMP header, with the checksum, and the data.
std::vector<unsigned char> EchoRequestMessage(std::uint16_t id, std::uint16_t sequence, const void* data, WORD size) {
  std::vector<unsigned char> message(sizeof(IcmpHeader) + size);
  IcmpHeader header{kEchoRequest, 0, 0, htons(id), htons(sequence)};
  std::memcpy(message.data(), &header, sizeof(header));
  if (size != 0) std::memcpy(message.data() + sizeof(header), data, size);
  header.checksum = InternetChecksum(message.data(), message.size());
  std::memcpy(message.data(), &header, sizeof(header));
  return message;
}

// On the process's raw socket: whichever request reads takes the answer's
// time as it arrives.
DWORD EchoOnRawSocket(int fd, std::uint16_t id, std::uint32_t generation, std::uint16_t sequence, IPAddr to,
                      const std::vector<unsigned char>& message, unsigned char* reply, DWORD replySize,
                      DWORD timeoutMs) {
  // No reply is larger than an IP packet.
  std::vector<unsigned char> data(std::min<std::size_t>(replySize - sizeof(ICMP_ECHO_REPLY), 65535));
  EchoWait wait;
  wait.to = to;
  wait.data = data.data();
  wait.room = data.size();
  std::uint64_t sentNs = 0;
  std::uint64_t sentRealNs = 0;
  const DWORD status = RawEchoes().Exchange(fd, id, generation, sequence, message, timeoutMs, wait, sentNs, sentRealNs);
  if (status != IP_SUCCESS) return FailEcho(status);
  EchoOutcome outcome;
  outcome.status = wait.status;
  outcome.from = wait.from;
  outcome.ttl = wait.ttl;
  outcome.data = data.data();
  outcome.dataSize = wait.dataSize;
  // From the send to the answer's arrival, however late this thread or the
  // one that read the answer runs.
  WriteReply(outcome, qhb::platform::EchoRoundTripNs(sentNs, wait.arrivalNs, sentRealNs, wait.receivedRealNs), reply,
             replySize);
  return 1;
}

// Throws away what is queued on a datagram socket from earlier requests
// (late replies, errors), so that none of it can be taken for the answer to
// the request about to be sent. Bounded: a socket queues only so much.
void DropQueued(int fd, std::vector<unsigned char>& packet) {
  // Mostly nothing is queued: one look then.
  pollfd queued{fd, POLLIN, 0};
  if (poll(&queued, 1, 0) == 0) return;
  for (int i = 0; i < 1024 && recv(fd, packet.data(), packet.size(), MSG_DONTWAIT) >= 0; ++i) {
  }
  alignas(cmsghdr) unsigned char control[512];
  for (int i = 0; i < 1024; ++i) {
    iovec iov{packet.data(), packet.size()};
    msghdr message = ReadInto(iov, control);
    if (recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
  }
  int pending = 0;
  socklen_t length = sizeof(pending);
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length);
}

// Reads what poll found on a datagram socket; true when it answers the
// request with this number.
bool ReadDatagramAnswer(int fd, short revents, std::uint16_t sequence, std::vector<unsigned char>& packet,
                        EchoOutcome& outcome) {
  if (revents & POLLERR) {
    const bool matched = MatchQueuedError(fd, sequence, outcome);
    int pending = 0;
    socklen_t size = sizeof(pending);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size);
    if (matched) return true;
  }
  if (!(revents & POLLIN)) return false;
  sockaddr_in from{};
  alignas(cmsghdr) unsigned char control[128];
  iovec iov{packet.data(), packet.size()};
  msghdr message = ReadInto(iov, control, &from);
  const ssize_t size = recvmsg(fd, &message, MSG_DONTWAIT);
  if (size <= 0 || !MatchDatagram(packet.data(), static_cast<std::size_t>(size), sequence, outcome)) return false;
  outcome.from = from.sin_addr.s_addr;
  outcome.ttl = ReceivedTtl(message);
  outcome.receivedRealNs = ReceivedRealNs(message);
  return true;
}

// A stop of the thread that waits on its own datagram socket (StopWait's
// hook): the socket is shut for reading, which wakes its poll for good. The
// session that stops closes it next.
struct DatagramCancel {
  int fd;
  std::atomic<bool> cancelled{false};
};

void CancelDatagramWait(void* context) {
  auto& cancel = *static_cast<DatagramCancel*>(context);
  cancel.cancelled.store(true);
  // Unconnected, the socket answers ENOTCONN, and is shut and woken all the same.
  shutdown(cancel.fd, SHUT_RD);
}

// Waits on a datagram socket until the answer, the deadline or a stop;
// false with the last error set when no answer came.
bool WaitForDatagramAnswer(int fd, std::uint16_t sequence, std::uint64_t deadline, const DatagramCancel& cancel,
                           std::vector<unsigned char>& packet, EchoOutcome& outcome) {
  for (std::uint64_t now = MonotonicNs(); now < deadline; now = MonotonicNs()) {
    if (cancel.cancelled.load()) {
      SetLastError(ERROR_OPERATION_ABORTED);
      return false;
    }
    pollfd polled{fd, POLLIN, 0};
    const int ready = PollUntil(&polled, 1, now, deadline);
    if (ready < 0 && errno != EINTR) {
      SetLastError(IP_GENERAL_FAILURE);
      return false;
    }
    if (ready > 0 && ReadDatagramAnswer(fd, polled.revents, sequence, packet, outcome)) return true;
  }
  SetLastError(IP_REQ_TIMED_OUT);
  return false;
}

// On a datagram socket of its own, which the kernel gives only replies with
// its identifier.
DWORD EchoOnDatagramSocket(int fd, std::uint16_t sequence, IPAddr to, const std::vector<unsigned char>& message,
                           unsigned char* reply, DWORD replySize, DWORD timeoutMs) {
  // An error quotes at most a full IP header and 8 bytes; a reply, the data.
  std::vector<unsigned char> packet(60 + message.size());
  DropQueued(fd, packet);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = to;
  // From here a stop of the waiting thread ends the wait; one that came
  // before sends nothing.
  StopWait* stop = StopWait::Watched();
  DatagramCancel cancel{fd};
  if (stop != nullptr && !stop->Hook(&CancelDatagramWait, &cancel)) return FailEcho(ERROR_OPERATION_ABORTED);
  const std::uint64_t startReal = RealtimeNs();
  const std::uint64_t start = MonotonicNs();
  const bool sent = sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&address),
                           sizeof(address)) >= 0;
  const int sendError = errno;
  EchoOutcome outcome;
  const bool answered = sent && WaitForDatagramAnswer(fd, sequence, start + std::uint64_t{timeoutMs} * 1000000u, cancel,
                                                      packet, outcome);
  if (stop != nullptr) stop->Unhook();
  if (!sent) return FailEcho(qhb::platform::IpStatusFromSendError(sendError));
  if (!answered) return 0;
  // To the kernel's receipt of a reply, as on the raw socket: a thread that
  // runs late after it lengthens no reading.
  WriteReply(outcome, qhb::platform::EchoRoundTripNs(start, MonotonicNs(), startReal, outcome.receivedRealNs), reply,
             replySize);
  return 1;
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
  if (const DWORD refused = RefusedEchoCall(Event, ApcRoutine, RequestData, RequestSize, RequestOptions, ReplyBuffer,
                                            ReplySize)) {
    return FailEcho(refused);
  }
  const auto message = EchoRequestMessage(handle.id, sequence, RequestData, RequestSize);
  auto* reply = static_cast<unsigned char*>(ReplyBuffer);
  if (handle.raw) {
    return EchoOnRawSocket(fd, handle.id, handle.generation, sequence, DestinationAddress, message, reply, ReplySize,
                           Timeout);
  }
  return EchoOnDatagramSocket(fd, sequence, DestinationAddress, message, reply, ReplySize, Timeout);
}
