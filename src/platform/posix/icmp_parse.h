// The reading of what an ICMP socket received: the control messages that
// come with a packet, a packet of an ICMP datagram socket and its queued
// errors, and a packet of the raw socket with its time of receipt. Each
// reads only the bytes the receiving call reported, and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include <sys/socket.h>

#include "iphlpapi.h"
#include "iphlpapi_echo.h"

namespace qhb::platform {

// A kernel time stamp, in nanoseconds.
inline std::uint64_t Nanoseconds(const timespec& ts) {
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The payload of one control message.
struct ControlData {
  const unsigned char* data = nullptr;  // nullptr: no such message
  std::size_t size = 0;
};

// The first control message of `level` and `type` in `message` as recvmsg
// left it (`msg_controllen` bytes at `msg_control`). The walk stops at a
// header that does not lie whole inside those bytes, or whose length does not;
// a message the kernel cut short for want of room (MSG_CTRUNC) keeps only
// the bytes that fit, and its `size` says so.
ControlData FindControl(const msghdr& message, int level, int type);

// When the kernel received the packet (SO_TIMESTAMPNS, CLOCK_REALTIME); 0
// when it did not say.
std::uint64_t ReceivedRealNs(const msghdr& message);

// The TTL that IP_RECVTTL attached to a received datagram; 0 when none came.
UCHAR ReceivedTtl(const msghdr& message);

// What came back for one request: an echo reply or an ICMP error.
struct EchoOutcome {
  ULONG status = IP_SUCCESS;
  IPAddr from = 0;
  UCHAR ttl = 0;
  const unsigned char* data = nullptr;
  std::size_t dataSize = 0;
  std::uint64_t receivedRealNs = 0;  // when the kernel received a reply; 0: not known
};

// Reads one packet (`size` bytes) from an ICMP datagram socket, which
// receives the ICMP message alone and only replies carrying its own
// identifier; true when it is the reply to the request with this number.
bool MatchDatagram(const unsigned char* packet, std::size_t size, std::uint16_t sequence, EchoOutcome& outcome);

// Reads one error taken from an ICMP datagram socket's queue (IP_RECVERR):
// `message` as recvmsg with MSG_ERRQUEUE left it, `quoted` the `size` bytes
// it received of the packet the error is about. True, with the outcome's
// status and sender, when it is about the request with this number.
bool MatchQueuedError(const msghdr& message, const unsigned char* quoted, std::size_t size, std::uint16_t sequence,
                      EchoOutcome& outcome);

// One packet (`size` bytes, IP header first) read from the raw ICMP socket,
// as `message` came with it.
struct RawEchoRead {
  RawEchoPacket packet;
  std::uint64_t receivedRealNs = 0;  // 0: not known
};
RawEchoRead ReadRawEcho(const unsigned char* packet, std::size_t size, const msghdr& message);

}  // namespace qhb::platform
