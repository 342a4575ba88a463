/*
 * Turns the bytes a receive call left into echo outcomes. The time stamp, the TTL and the queued
 * error record are each found through FindControl, and a payload shorter than its type counts as
 * absent. Structures are copied out with memcpy, since byte buffers promise no alignment. No state
 * is kept, but results can point into the caller's buffers, which must outlive them.
 */
#include "icmp_parse.h"

#include <cstring>

#include <linux/errqueue.h>
#include <netinet/in.h>

#include "iphlpapi_map.h"

namespace qhb::platform {

ControlData FindControl(const msghdr& message, int level, int type) {
  const auto* control = static_cast<const unsigned char*>(message.msg_control);
  const std::size_t end = control == nullptr ? 0 : message.msg_controllen;
  constexpr std::size_t kHeader = CMSG_LEN(0);
  std::size_t at = 0;
  while (end - at >= kHeader) {
    cmsghdr header;
    std::memcpy(&header, control + at, sizeof(header));
    // A length below the header's would make the payload size wrap, and a length of zero would
    // keep the walk in place.
    if (header.cmsg_len < kHeader || header.cmsg_len > end - at) break;
    if (header.cmsg_level == level && header.cmsg_type == type) {
      return {control + at + kHeader, header.cmsg_len - kHeader};
    }
    // The next header begins at the next aligned offset; the last message's
    // padding may be left out.
    const std::size_t step = CMSG_ALIGN(header.cmsg_len);
    // Keeps `at` below `end`, so that the unsigned `end - at` can't wrap: with 20 bytes left and a
    // length of 20, the aligned step is 24 on a 64-bit system.
    if (step >= end - at) break;
    at += step;
  }
  return {};
}

std::uint64_t ReceivedRealNs(const msghdr& message) {
  const ControlData stamp = FindControl(message, SOL_SOCKET, SCM_TIMESTAMPNS);
  if (stamp.size < sizeof(timespec)) return 0;
  timespec at;
  std::memcpy(&at, stamp.data, sizeof(at));
  return Nanoseconds(at);
}

UCHAR ReceivedTtl(const msghdr& message) {
  const ControlData received = FindControl(message, SOL_IP, IP_TTL);
  if (received.size < sizeof(int)) return 0;
  int ttl = 0;
  std::memcpy(&ttl, received.data, sizeof(ttl));
  return static_cast<UCHAR>(ttl);
}

bool MatchDatagram(const unsigned char* packet, std::size_t size, std::uint16_t sequence, EchoOutcome& outcome) {
  if (size < sizeof(IcmpHeader)) return false;
  IcmpHeader icmp;
  std::memcpy(&icmp, packet, sizeof(icmp));
  // The packet holds the sequence in network order. A mismatch leaves `outcome` untouched.
  if (icmp.type != kEchoReply || icmp.sequence != htons(sequence)) return false;
  outcome.status = IP_SUCCESS;
  outcome.data = packet + sizeof(icmp);
  outcome.dataSize = size - sizeof(icmp);
  return true;
}

bool MatchQueuedError(const msghdr& message, const unsigned char* quoted, std::size_t size, std::uint16_t sequence,
                      EchoOutcome& outcome) {
  // The error quotes our echo request's ICMP header.
  if (size >= sizeof(IcmpHeader)) {
    IcmpHeader request;
    std::memcpy(&request, quoted, sizeof(request));
    if (request.sequence != htons(sequence)) return false;
  }
  const ControlData record = FindControl(message, SOL_IP, IP_RECVERR);
  sock_extended_err error;
  if (record.size < sizeof(error)) return false;
  std::memcpy(&error, record.data, sizeof(error));
  if (error.ee_origin == SO_EE_ORIGIN_ICMP) {
    outcome.status = IpStatusFromIcmpError(error.ee_type, error.ee_code);
    // The sender follows the record (SO_EE_OFFENDER).
    sockaddr_in offender{};
    // Without a whole address after the record, `from` becomes 0.
    if (record.size >= sizeof(error) + sizeof(offender)) {
      std::memcpy(&offender, record.data + sizeof(error), sizeof(offender));
    }
    outcome.from = offender.sin_addr.s_addr;
  } else {
    // An error of another origin is judged by its errno, and `from` stays as the caller set it.
    outcome.status = IpStatusFromSendError(static_cast<int>(error.ee_errno));
  }
  return true;
}

RawEchoRead ReadRawEcho(const unsigned char* packet, std::size_t size, const msghdr& message) {
  RawEchoRead read;
  read.packet = ParseRawEchoPacket(packet, size);
  // Packets of kind Other skip the control walk and keep a time of 0.
  if (read.packet.kind != RawEchoPacket::Kind::Other) read.receivedRealNs = ReceivedRealNs(message);
  return read;
}

}  // namespace qhb::platform
