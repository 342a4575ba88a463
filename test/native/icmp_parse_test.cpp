// Reading what an ICMP socket received with a packet: control messages whole,
// cut short by the kernel, or claiming more than the bytes received, each in
// a buffer of exactly the size received, so that the sanitizer lane sees a
// read past it.
#include "platform/posix/icmp_parse.h"

#include <cstring>
#include <ctime>
#include <vector>

#include <linux/errqueue.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace {

using namespace qhb::platform;

// Control bytes built message by message as the kernel lays them out; a
// message's length may be given to say less, or more, than it holds.
class Control {
 public:
  Control& Add(int level, int type, const void* payload, std::size_t size, std::size_t length = 0) {
    cmsghdr header{};
    header.cmsg_len = length != 0 ? length : CMSG_LEN(size);
    header.cmsg_level = level;
    header.cmsg_type = type;
    const std::size_t at = bytes_.size();
    bytes_.resize(at + CMSG_LEN(size));
    std::memcpy(bytes_.data() + at, &header, sizeof(header));
    if (size != 0) std::memcpy(bytes_.data() + at + CMSG_LEN(0), payload, size);
    if (length == 0) bytes_.resize(at + CMSG_SPACE(size));
    return *this;
  }
  msghdr Message() {
    msghdr message{};
    message.msg_control = bytes_.data();
    message.msg_controllen = bytes_.size();
    return message;
  }

 private:
  std::vector<unsigned char> bytes_;  // heap memory of exactly the size received
};

const timespec kStamp{1700000000, 5};
constexpr int kTtl = 57;

struct ErrorRecord {
  sock_extended_err error{};
  sockaddr_in offender{};
};

ErrorRecord IcmpError(std::uint8_t type, std::uint8_t code, IPAddr from) {
  ErrorRecord record;
  record.error.ee_origin = SO_EE_ORIGIN_ICMP;
  record.error.ee_type = type;
  record.error.ee_code = code;
  record.offender.sin_family = AF_INET;
  record.offender.sin_addr.s_addr = from;
  return record;
}

TEST(IcmpControlMessages, EachIsReadOnlyWhereItsPayloadLiesWholeInsideTheBytesReceived) {
  const ErrorRecord unreachable = IcmpError(3, 1, 0x0100000A);
  const struct {
    const char* what;
    Control control;
    UCHAR ttl;
    std::uint64_t realNs;
    bool error;     // an error record is read
    IPAddr sender;  // its sender
  } cases[] = {
      {"time and TTL whole",
       Control().Add(SOL_SOCKET, SCM_TIMESTAMPNS, &kStamp, sizeof(kStamp)).Add(SOL_IP, IP_TTL, &kTtl, sizeof(kTtl)),
       kTtl, Nanoseconds(kStamp), false, 0},
      {"an error record with its sender", Control().Add(SOL_IP, IP_RECVERR, &unreachable, sizeof(unreachable)), 0, 0,
       true, 0x0100000A},
      // What the kernel leaves of a message it has no room for: the header.
      {"an IP_TTL message cut to its header", Control().Add(SOL_IP, IP_TTL, nullptr, 0), 0, 0, false, 0},
      {"a time stamp cut to half", Control().Add(SOL_SOCKET, SCM_TIMESTAMPNS, &kStamp, 8), 0, 0, false, 0},
      {"an error record cut to its header", Control().Add(SOL_IP, IP_RECVERR, nullptr, 0), 0, 0, false, 0},
      {"an error record without its sender",
       Control().Add(SOL_IP, IP_RECVERR, &unreachable.error, sizeof(unreachable.error)), 0, 0, true, 0},
      {"a length past the bytes received", Control().Add(SOL_IP, IP_TTL, &kTtl, sizeof(kTtl), CMSG_LEN(64)), 0, 0,
       false, 0},
      {"a length shorter than a header", Control().Add(SOL_IP, IP_TTL, &kTtl, sizeof(kTtl), 8), 0, 0, false, 0},
      {"a short time stamp, then a whole TTL",
       Control().Add(SOL_SOCKET, SCM_TIMESTAMPNS, &kStamp, 4).Add(SOL_IP, IP_TTL, &kTtl, sizeof(kTtl)), kTtl, 0, false,
       0},
  };
  for (auto c : cases) {
    const msghdr message = c.control.Message();
    EXPECT_EQ(ReceivedTtl(message), c.ttl) << c.what;
    EXPECT_EQ(ReceivedRealNs(message), c.realNs) << c.what;
    EchoOutcome outcome;
    EXPECT_EQ(MatchQueuedError(message, nullptr, 0, 7, outcome), c.error) << c.what;
    if (c.error) {
      EXPECT_EQ(outcome.status, IP_DEST_HOST_UNREACHABLE) << c.what;
      EXPECT_EQ(outcome.from, c.sender) << c.what;
    }
  }
  EXPECT_EQ(ReceivedTtl(msghdr{}), 0) << "no control bytes";
}

TEST(IcmpControlMessages, AQueuedErrorAnswersOnlyTheRequestItQuotes) {
  const ErrorRecord exceeded = IcmpError(11, 0, 0x0200000A);
  const unsigned char quoted[] = {8, 0, 0, 0, 0x12, 0x34, 0x00, 0x07};
  const struct {
    const char* what;
    std::size_t quotedSize;
    std::uint16_t sequence;
    bool matched;
  } cases[] = {
      {"its request", sizeof(quoted), 7, true},
      {"another request", sizeof(quoted), 8, false},
      // A local error may quote too little to tell: it is taken as ours.
      {"too little quoted to tell", 4, 8, true},
  };
  for (const auto& c : cases) {
    Control control;
    control.Add(SOL_IP, IP_RECVERR, &exceeded, sizeof(exceeded));
    const msghdr message = control.Message();
    EchoOutcome outcome;
    EXPECT_EQ(MatchQueuedError(message, quoted, c.quotedSize, c.sequence, outcome), c.matched) << c.what;
    if (c.matched) {
      EXPECT_EQ(outcome.status, IP_TTL_EXPIRED_TRANSIT) << c.what;
    }
  }
}

}  // namespace
