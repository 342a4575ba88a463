// A packet read from the raw ICMP socket, checked against the kernel filter
// attached to that socket, run by an interpreter: every answer the reader
// hands to a request of the block passes the filter, and every well-formed
// packet the filter passes is such an answer. The answer is then delivered
// to a request that waits for it, into the room that request has.
#include <netinet/in.h>

#include "classic_bpf.h"
#include "fuzz_input.h"
#include "platform/posix/icmp_parse.h"

namespace {

using namespace qhb::platform;

// IP header lengths as they are, and room for the ICMP header after each:
// what the kernel gives a raw socket, and what an error quotes.
bool WellFormed(const unsigned char* packet, std::size_t size) {
  if (size < 20 || (packet[0] & 0x0F) < 5) return false;
  const std::size_t outer = (packet[0] & 0x0F) * 4u;
  if (size < outer + 8) return false;
  if (packet[outer] == kEchoReply) return true;
  if (size < outer + 8 + 20 || (packet[outer + 8] & 0x0F) < 5) return false;
  return size >= outer + 8 + (packet[outer + 8] & 0x0F) * 4u + 8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qhb::fuzz::Input input(data, size);
  const auto start = input.Take<std::uint16_t>();
  const std::uint32_t blockSize = std::uint32_t{input.Take<std::uint16_t>()} + 1;
  const std::size_t room = input.Take<std::uint8_t>();
  // When the kernel stamped the packet (0: no stamp), and when the request
  // began to wait.
  const timespec stamp{0, input.Take<std::uint16_t>()};
  const std::uint64_t madeRealNs = input.Take<std::uint16_t>();
  const std::vector<unsigned char> packet = input.Rest();

  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(stamp))] = {};
  msghdr message{};
  if (stamp.tv_nsec != 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_len = CMSG_LEN(sizeof(stamp));
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_TIMESTAMPNS;
    std::memcpy(CMSG_DATA(header), &stamp, sizeof(stamp));
  }
  const RawEchoRead read = ReadRawEcho(packet.data(), packet.size(), message);
  const RawEchoPacket& parsed = read.packet;
  const bool answer = parsed.kind != RawEchoPacket::Kind::Other &&
                      static_cast<std::uint16_t>(parsed.id - start) < blockSize;
  const bool passes = qhb::fuzz::RunClassicBpf(EchoFilterProgram(start, blockSize), packet.data(), packet.size()) != 0;
  if (answer) QHB_FUZZ_CHECK(passes);
  if (passes && WellFormed(packet.data(), packet.size())) QHB_FUZZ_CHECK(answer);
  if (parsed.kind == RawEchoPacket::Kind::Reply) {
    QHB_FUZZ_CHECK(parsed.data + parsed.dataSize == packet.data() + packet.size());
  }

  // Delivered to the request it answers, whose room may be smaller.
  std::vector<unsigned char> copied(room);
  EchoWait wait;
  wait.to = parsed.kind == RawEchoPacket::Kind::Reply ? parsed.from : parsed.to;
  wait.data = copied.data();
  wait.room = copied.size();
  wait.madeRealNs = madeRealNs;
  EchoWaits waits;
  QHB_FUZZ_CHECK(waits.Expect(parsed.id, parsed.sequence, wait));
  EchoWait* answered = waits.Deliver(parsed, 1, read.receivedRealNs);
  // What the kernel received before the request was made answers nothing.
  const bool before = read.receivedRealNs != 0 && read.receivedRealNs < madeRealNs;
  if (parsed.kind != RawEchoPacket::Kind::Other) QHB_FUZZ_CHECK(read.receivedRealNs == Nanoseconds(stamp));
  QHB_FUZZ_CHECK((answered == &wait) == (parsed.kind != RawEchoPacket::Kind::Other && !before));
  QHB_FUZZ_CHECK(wait.dataSize <= wait.room);
  return 0;
}
