// POSIX side of IP Helper's ICMP echo: over an ICMP datagram socket per
// handle, or the process's two raw ICMP sockets.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "descriptors.h"
#include "echo_io.h"
#include "errno_map.h"
#include "icmp_parse.h"
#include "iphlpapi_map.h"
#include "icmp_raw_socket.h"
#include "iphlpapi.h"
#include "iphlpapi_echo.h"
#include "platform/stop_wait.h"

namespace {

using qhb::platform::FdOf;
using qhb::platform::HandleOf;
using qhb::platform::MonotonicNs;
using qhb::platform::OffZero;
using qhb::platform::PollUntil;
using qhb::platform::RawEchoes;
using qhb::platform::ReadInto;
using qhb::platform::RealtimeNs;
using qhb::platform::StopWait;
using qhb::platform::Win32FromErrno;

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

// On the process's raw sockets: whichever request reads takes the answer's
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
  auto* reply = static_cast<unsigned char*>(ReplyBuffer);
  if (handle.raw) {
    const std::uint16_t id = RawEchoes().RequestId(handle.id);
    const auto message = EchoRequestMessage(id, sequence, RequestData, RequestSize);
    return EchoOnRawSocket(fd, id, handle.generation, sequence, DestinationAddress, message, reply, ReplySize, Timeout);
  }
  const auto message = EchoRequestMessage(handle.id, sequence, RequestData, RequestSize);
  return EchoOnDatagramSocket(fd, sequence, DestinationAddress, message, reply, ReplySize, Timeout);
}
