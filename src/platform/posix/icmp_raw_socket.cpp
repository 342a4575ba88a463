// The process's two raw ICMP sockets: their opening, their filters, the
// reading of each in turns by the requests that wait on it, and the exchange
// of one request.
#include "icmp_raw_socket.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/filter.h>
#include <linux/icmp.h>

#include "descriptors.h"
#include "echo_io.h"
#include "errno_map.h"
#include "icmp_parse.h"
#include "iphlpapi_map.h"
#include "platform/stop_wait.h"

namespace qhb::platform {

namespace {

// Room for the largest IP packet: a reply echoes all the data it was sent.
constexpr std::size_t kPacketRoom = 65535;

// Only the replies and the errors that can answer an echo request come as
// far as a raw socket's filter.
constexpr std::uint32_t kNotAnswers = ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) |
                                        (1u << ICMP_SOURCE_QUENCH) | (1u << ICMP_TIME_EXCEEDED) |
                                        (1u << ICMP_PARAMETERPROB));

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
  // no answers; the process's sockets get them.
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

}  // namespace

// Wakes the thread of one request: for its answer, or for its turn to read
// the socket. Its own lock, not the socket's: the woken thread does not wait
// for the reader to finish delivering the other packets it read. Each wake
// is promised under the socket's lock (`EchoWait::wakes`) and given after it
// is released; since the signal lives with its request, a request goes only
// once every wake promised to it was given.
class RequestSignal {
 public:
  RequestSignal() = default;
  RequestSignal(const RequestSignal&) = delete;
  RequestSignal& operator=(const RequestSignal&) = delete;

  void Wake() {
    qhb::library::Hold hold(lock_);
    ++given_;
    woken_.WakeOne();
  }
  // Waits until more than `seen` wakes were given, or until `deadlineNs`
  // (CLOCK_MONOTONIC); the wakes given by then.
  std::uint32_t WaitPast(std::uint32_t seen, std::uint64_t deadlineNs) {
    qhb::library::Hold hold(lock_);
    while (given_ == seen && woken_.WaitUntil(lock_, deadlineNs)) {
    }
    return given_;
  }
  // Waits until `promised` wakes were given.
  void WaitFor(std::uint32_t promised) {
    qhb::library::Hold hold(lock_);
    while (given_ != promised) woken_.Wait(lock_);
  }

 private:
  qhb::library::Lock lock_;
  // The time an echo waits is measured on the monotonic clock.
  qhb::library::MonotonicCondition woken_;
  std::uint32_t given_ = 0;
};

// Never destroyed: sampling threads may still use it while the process exits.
RawEchoSocket& RawEchoes() {
  static RawEchoSocket* socket = new RawEchoSocket;
  return *socket;
}

int RawEchoSocket::Open(std::uint16_t& id, std::uint32_t& generation, DWORD& error) {
  std::lock_guard<RawEchoLock> hold(lock_);
  if (forked_) ForgetParentsLocked();
  const int fd = OpenLocked(id, error);
  generation = generation_;
  if (fd < 0 && handles_ == 0 && exchanges_ == 0 && groups_[kAnswered].socket >= 0) CloseSocketLocked();
  return fd;
}

// The lock is held across fork(), so that the child's copy of it is free and
// of a consistent state.
void RawEchoSocket::BeforeFork() { RawEchoes().lock_.lock(); }
void RawEchoSocket::AfterForkInParent() { RawEchoes().lock_.unlock(); }
void RawEchoSocket::AfterForkInChild() {
  RawEchoSocket& raw = RawEchoes();
  raw.forked_ = true;
  raw.lock_.unlock();
}

// In a child made by fork(): the parent's sockets and waiting requests are
// not this process's. The sockets' descriptors here are closed (the
// parent's stay open).
void RawEchoSocket::ForgetParentsLocked() {
  forked_ = false;
  CloseSocketLocked();
  handles_ = 0;
  exchanges_ = 0;
  for (Group& group : groups_) {
    group.reader = nullptr;
    group.turnGiven = nullptr;
    group.waits = EchoWaits();
  }
  quiet_.clear();
  ++generation_;
}

int RawEchoSocket::OpenLocked(std::uint16_t& id, DWORD& error) {
  if (groups_[kAnswered].socket < 0 && !StartLocked(error)) return -1;
  std::uint16_t taken = 0;
  bool grew = false;
  if (!ids_->Take(taken, grew)) {
    error = ERROR_TOO_MANY_OPEN_FILES;
    return -1;
  }
  // The filters are made for the block before any request of the new
  // identifier can go out.
  int fd = -1;
  if (ids_->Size() != filterSize_ && AttachFiltersLocked() != 0) {
    error = Win32FromErrno(errno);
  } else if ((fd = fcntl(groups_[kAnswered].socket, F_DUPFD_CLOEXEC, 1)) < 0) {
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

int RawEchoSocket::AttachFiltersLocked() {
  for (const int group : {kAnswered, kQuiet}) {
    // The quiet twins' block lies 32768 on from the handles' own.
    const auto start = static_cast<std::uint16_t>(ids_->Start() + (group == kQuiet ? EchoIdBlock::kAll : 0));
    std::vector<sock_filter> program = qhb::platform::EchoFilterProgram(start, ids_->Size());
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (setsockopt(groups_[group].socket, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof(filter)) != 0) return -1;
  }
  filterSize_ = ids_->Size();
  return 0;
}

bool RawEchoSocket::StartGroupLocked(Group& group) {
  group.socket = OffZero(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  group.wakeReader = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const icmp_filter types{kNotAnswers};
  const int on = 1;
  // Each packet stamped as the kernel received it, so that what came before
  // a request is told apart.
  if (group.socket < 0 || group.wakeReader < 0 ||
      setsockopt(group.socket, SOL_RAW, ICMP_FILTER, &types, sizeof(types)) != 0 ||
      setsockopt(group.socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0) {
    return false;
  }
  // Beyond the system's limit where the process may (CAP_NET_ADMIN); the
  // limit otherwise.
  if (setsockopt(group.socket, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes, sizeof(kReceiveBufferBytes)) != 0) {
    setsockopt(group.socket, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof(kReceiveBufferBytes));
  }
  return true;
}

bool RawEchoSocket::StartLocked(DWORD& error) {
  std::random_device random;
  ids_ = new EchoIdBlock(static_cast<std::uint16_t>(random()));
  filterSize_ = 0;
  const int on = 1;
  socklen_t ttlSize = sizeof(ttl_);
  // The first socket sends every request, with the system's TTL, the one a
  // plain send would have.
  const bool started = StartGroupLocked(groups_[kAnswered]) && StartGroupLocked(groups_[kQuiet]) &&
                       setsockopt(groups_[kAnswered].socket, SOL_IP, IP_HDRINCL, &on, sizeof(on)) == 0 &&
                       getsockopt(groups_[kAnswered].socket, SOL_IP, IP_TTL, &ttl_, &ttlSize) == 0 &&
                       AttachFiltersLocked() == 0;
  if (!started) {
    error = Win32FromErrno(errno);
    CloseSocketLocked();
    return false;
  }
  AwaitReceiveStamps();
  if (!forkHandled_) {
    forkHandled_ = pthread_atfork(&RawEchoSocket::BeforeFork, &RawEchoSocket::AfterForkInParent,
                                  &RawEchoSocket::AfterForkInChild) == 0;
  }
  ++generation_;
  return true;
}

void RawEchoSocket::CloseSocketLocked() {
  for (Group& group : groups_) {
    if (group.socket >= 0) close(group.socket);
    group.socket = -1;
    if (group.wakeReader >= 0) close(group.wakeReader);
    group.wakeReader = -1;
  }
  filterSize_ = 0;
  delete ids_;
  ids_ = nullptr;
}

void RawEchoSocket::Close(std::uint16_t id, std::uint32_t generation) {
  std::lock_guard<RawEchoLock> hold(lock_);
  if (forked_) ForgetParentsLocked();
  if (handles_ == 0 || generation != generation_) return;
  ids_->Give(id);
  quiet_.erase(id);
  if (--handles_ == 0 && exchanges_ == 0) CloseSocketLocked();
}

std::uint16_t RawEchoSocket::RequestId(std::uint16_t id) {
  std::lock_guard<RawEchoLock> hold(lock_);
  return quiet_.count(id) != 0 ? static_cast<std::uint16_t>(id + EchoIdBlock::kAll) : id;
}

RequestSignal* RawEchoSocket::PassTurnLocked(Group& group) {
  if (group.reader != nullptr || group.turnGiven != nullptr) return nullptr;
  // The one that waits longest reads longest: requests that begin
  // together end together, and each turn passed costs a wake-up.
  group.turnGiven = group.waits.Latest();
  if (group.turnGiven == nullptr) return nullptr;
  ++group.turnGiven->wakes;
  return static_cast<RequestSignal*>(group.turnGiven->waker);
}

// The lock is held only to look a request up: a thread that holds it and
// waits for a CPU holds up every request of the process. Answers for the
// other requests are woken outside it.
bool RawEchoSocket::DeliverQueued(Group& group, EchoWait& own) {
  unsigned char* packet = group.packet.get();
  alignas(cmsghdr) unsigned char control[64];
  for (int errors = 0;;) {
    iovec iov{packet, kPacketRoom};
    msghdr message = ReadInto(iov, control);
    const ssize_t n = recvmsg(group.socket, &message, MSG_DONTWAIT);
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
    const auto read = qhb::platform::ReadRawEcho(packet, std::min(static_cast<std::size_t>(n), kPacketRoom), message);
    if (read.packet.kind == qhb::platform::RawEchoPacket::Kind::Other) continue;
    EchoWait* answered = nullptr;
    {
      std::lock_guard<RawEchoLock> hold(lock_);
      answered = group.waits.Deliver(read.packet, arrivalNs, read.receivedRealNs);
      if (answered == &own) return true;
      if (answered != nullptr) ++answered->wakes;
    }
    if (answered != nullptr) static_cast<RequestSignal*>(answered->waker)->Wake();
  }
}

void RawEchoSocket::ReadUntil(Group& group, EchoWait& own, std::uint64_t deadlineNs) {
  int fd = -1;
  int wake = -1;
  {
    std::lock_guard<RawEchoLock> hold(lock_);
    fd = group.socket;
    wake = group.wakeReader;
  }
  for (;;) {
    // Only the request whose turn it is delivers: its own answer comes from
    // its own read.
    if (DeliverQueued(group, own)) return;
    {
      std::lock_guard<RawEchoLock> hold(lock_);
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
  Group& group = *static_cast<Cancelling*>(cancelling)->group;
  EchoWait& wait = *static_cast<Cancelling*>(cancelling)->wait;
  RequestSignal* signal = nullptr;
  {
    std::lock_guard<RawEchoLock> hold(raw.lock_);
    wait.cancelled = true;
    if (group.reader == &wait) {
      if (group.wakeReader >= 0) eventfd_write(group.wakeReader, 1);
    } else {
      ++wait.wakes;
      signal = static_cast<RequestSignal*>(wait.waker);
    }
  }
  if (signal != nullptr) signal->Wake();
}

DWORD RawEchoSocket::Exchange(int fd, std::uint16_t requestId, std::uint32_t generation, std::uint16_t sequence,
                              const std::vector<unsigned char>& message, DWORD timeoutMs, EchoWait& wait,
                              std::uint64_t& sentNs, std::uint64_t& sentRealNs) {
  RequestSignal signal;
  wait.waker = &signal;
  wait.wakes = 0;
  wait.cancelled = false;
  int ttl = 0;
  Group* group = nullptr;
  std::uint16_t id = requestId;
  {
    std::lock_guard<RawEchoLock> hold(lock_);
    if (forked_) ForgetParentsLocked();
    // A handle of a socket gone (the parent's, in a child) has no answers.
    if (generation != generation_ || ids_ == nullptr) return IP_GENERAL_FAILURE;
    const bool twin = static_cast<std::uint16_t>(requestId - ids_->Start()) >= EchoIdBlock::kAll;
    group = &groups_[twin ? kQuiet : kAnswered];
    if (twin) id = static_cast<std::uint16_t>(requestId - EchoIdBlock::kAll);
    // What the kernel received before this is not the answer; the clock is
    // the one it stamps packets with.
    wait.madeRealNs = RealtimeNs();
    if (!group->waits.Expect(requestId, sequence, wait)) return IP_GENERAL_FAILURE;
    ++exchanges_;
    ttl = ttl_;
  }
  // From here a stop of the waiting thread ends the wait; one that came
  // before sends nothing.
  StopWait* stop = StopWait::Watched();
  Cancelling cancelling{this, group, &wait};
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
      std::lock_guard<RawEchoLock> hold(lock_);
      if (wait.answered || wait.cancelled) break;
      wait.deadlineNs = deadlineNs;
      if (group->reader == nullptr && sent) {
        group->reader = &wait;
        group->turnGiven = nullptr;
        read = true;
      }
    }
    if (read) {
      ReadUntil(*group, wait, deadlineNs);
      break;
    }
    if (MonotonicNs() >= deadlineNs) break;
    seen = signal.WaitPast(seen, deadlineNs);
  }
  // No stop reaches the request after this (one under way is over when
  // Unhook returns).
  if (stop != nullptr && !stoppedBefore) stop->Unhook();
  // Gone from the table (answered, or forgotten now); its turn, to read or
  // to be woken for reading, goes to another request of its socket; the
  // wakes promised to it are waited for, since the signal goes with it. The
  // handle's next request waits on the socket this one's outcome says.
  std::uint32_t promised = 0;
  bool answered = false;
  bool cancelled = stoppedBefore;
  RequestSignal* next = nullptr;
  {
    std::lock_guard<RawEchoLock> hold(lock_);
    group->waits.Forget(requestId, sequence, wait);
    answered = wait.answered;
    cancelled = cancelled || wait.cancelled;
    if (read) group->reader = nullptr;
    if (group->turnGiven == &wait) group->turnGiven = nullptr;
    next = PassTurnLocked(*group);
    promised = wait.wakes;
    if (answered) {
      quiet_.erase(id);
    } else if (sent && !cancelled) {
      quiet_.insert(id);
    }
    // The last handle closed while this request waited: the sockets go now.
    if (--exchanges_ == 0 && handles_ == 0) CloseSocketLocked();
  }
  if (next != nullptr) next->Wake();
  signal.WaitFor(promised);
  if (sendError != 0) return qhb::platform::IpStatusFromSendError(sendError);
  if (answered) return IP_SUCCESS;
  return cancelled ? ERROR_OPERATION_ABORTED : IP_REQ_TIMED_OUT;
}

}  // namespace qhb::platform
