// The readers of what an ICMP datagram socket received: the control messages
// that come with a packet or a queued error, the reply, and the error's
// quote. Checked against a walk with the C library's macros, each header
// also checked to lie whole inside the bytes received.
#include <ctime>

#include <linux/errqueue.h>
#include <netinet/in.h>

#include "fuzz_input.h"
#include "platform/posix/icmp_parse.h"

namespace {

using namespace qhb::platform;

// The first message of (level, type) as CMSG_FIRSTHDR and CMSG_NXTHDR walk
// them, stopping where a header's length runs outside the bytes.
const cmsghdr* ReferenceFind(msghdr& message, int level, int type) {
  const auto* end = static_cast<const unsigned char*>(message.msg_control) + message.msg_controllen;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    const auto* at = reinterpret_cast<const unsigned char*>(c);
    if (c->cmsg_len < CMSG_LEN(0) || c->cmsg_len > static_cast<std::size_t>(end - at)) return nullptr;
    if (c->cmsg_level == level && c->cmsg_type == type) return c;
  }
  return nullptr;
}

// Every message that walk finds is found, the same one; beyond it (the
// macros stop at a header whose padding runs past the end, which the kernel
// leaves out only of a message it cut short) a message is found only where it
// lies whole inside the bytes.
void CheckFind(msghdr& message, int level, int type) {
  const ControlData found = FindControl(message, level, type);
  const cmsghdr* expected = ReferenceFind(message, level, type);
  if (expected != nullptr) {
    QHB_FUZZ_CHECK(found.data == CMSG_DATA(expected));
    QHB_FUZZ_CHECK(found.size == expected->cmsg_len - CMSG_LEN(0));
  }
  if (found.data != nullptr) {
    const auto* start = static_cast<const unsigned char*>(message.msg_control);
    QHB_FUZZ_CHECK(found.data >= start + CMSG_LEN(0));
    QHB_FUZZ_CHECK(found.data + found.size <= start + message.msg_controllen);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qhb::fuzz::Input input(data, size);
  const auto sequence = input.Take<std::uint16_t>();
  const std::size_t quotedSize = input.Take<std::uint8_t>() % 65;
  std::vector<unsigned char> quoted;
  for (std::size_t i = 0; i < quotedSize && input.Left() > 0; ++i) quoted.push_back(input.Take<std::uint8_t>());
  std::vector<unsigned char> control = input.Rest();

  msghdr message{};
  message.msg_control = control.empty() ? nullptr : control.data();
  message.msg_controllen = control.size();
  CheckFind(message, SOL_SOCKET, SCM_TIMESTAMPNS);
  CheckFind(message, SOL_IP, IP_TTL);
  CheckFind(message, SOL_IP, IP_RECVERR);
  (void)ReceivedRealNs(message);
  (void)ReceivedTtl(message);

  EchoOutcome outcome;
  if (MatchQueuedError(message, quoted.data(), quoted.size(), sequence, outcome)) {
    QHB_FUZZ_CHECK(FindControl(message, SOL_IP, IP_RECVERR).size >= sizeof(sock_extended_err));
  }
  // The quote read as a reply: its data lies inside it.
  EchoOutcome reply;
  if (MatchDatagram(quoted.data(), quoted.size(), sequence, reply)) {
    QHB_FUZZ_CHECK(reply.data + reply.dataSize == quoted.data() + quoted.size());
  }
  return 0;
}
