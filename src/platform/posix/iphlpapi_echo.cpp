#include "iphlpapi_echo.h"

#include <algorithm>
#include <cstring>

#include "iphlpapi_map.h"

namespace qhb::platform {

namespace {

// Reads an IP packet that carries an ICMP message: its ICMP header, and
// where what follows that header begins; false when it is too short for both.
bool ReadIcmpInIp(const unsigned char* ip, std::size_t size, IcmpHeader& icmp, const unsigned char*& body,
                  std::size_t& bodySize) {
  if (size < 20) return false;
  const std::size_t ipLength = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
  if (ipLength < 20 || size < ipLength + sizeof(IcmpHeader)) return false;
  std::memcpy(&icmp, ip + ipLength, sizeof(icmp));
  body = ip + ipLength + sizeof(icmp);
  bodySize = size - ipLength - sizeof(icmp);
  return true;
}

}  // namespace

RawEchoPacket ParseRawEchoPacket(const unsigned char* packet, std::size_t size) {
  RawEchoPacket parsed;
  IcmpHeader icmp;
  const unsigned char* body = nullptr;
  std::size_t bodySize = 0;
  if (!ReadIcmpInIp(packet, size, icmp, body, bodySize)) return parsed;
  std::memcpy(&parsed.from, packet + 12, sizeof(parsed.from));
  parsed.ttl = packet[8];
  if (icmp.type == kEchoReply) {
    parsed.kind = RawEchoPacket::Kind::Reply;
    parsed.id = ntohs(icmp.id);
    parsed.sequence = ntohs(icmp.sequence);
    parsed.data = body;
    parsed.dataSize = bodySize;
    return parsed;
  }
  // An ICMP error quotes the IP header and the first 8 bytes of the request.
  IcmpHeader request;
  const unsigned char* rest = nullptr;
  std::size_t restSize = 0;
  if (!ReadIcmpInIp(body, bodySize, request, rest, restSize)) return parsed;
  if (body[9] != IPPROTO_ICMP || request.type != kEchoRequest) return parsed;
  const ULONG status = IpStatusFromIcmpError(icmp.type, icmp.code);
  if (status == IP_GENERAL_FAILURE) return parsed;  // not an error that answers a request
  parsed.kind = RawEchoPacket::Kind::Error;
  parsed.id = ntohs(request.id);
  parsed.sequence = ntohs(request.sequence);
  std::memcpy(&parsed.to, body + 16, sizeof(parsed.to));
  parsed.status = status;
  return parsed;
}

bool EchoIdBlock::Take(std::uint16_t& id, bool& grew) {
  grew = false;
  if (heldCount_ == Size()) {
    if (Size() == kAll) return false;
    // The new half first: its numbers were never held.
    cursor_ = Size();
    held_.resize(std::min<std::size_t>(held_.size() * 2, kAll), false);
    grew = true;
  }
  while (held_[cursor_]) cursor_ = (cursor_ + 1) % Size();
  held_[cursor_] = true;
  ++heldCount_;
  id = static_cast<std::uint16_t>(start_ + cursor_);
  cursor_ = (cursor_ + 1) % Size();
  return true;
}

void EchoIdBlock::Give(std::uint16_t id) {
  const std::uint32_t offset = static_cast<std::uint16_t>(id - start_);
  if (offset >= Size() || !held_[offset]) return;
  held_[offset] = false;
  --heldCount_;
}

std::vector<sock_filter> EchoFilterProgram(std::uint16_t start, std::uint32_t size) {
  // Jump offsets count from the next instruction; the comments number them.
  return {
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),           // 0: X = length of the IP header
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),            // 1: A = ICMP type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2),     // 2: an echo reply? else to 5
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),            // 3: A = its identifier
      BPF_STMT(BPF_JMP | BPF_JA, 14),                   // 4: to 19
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 3, 3, 0),     // 5: unreachable: to 9
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 4, 2, 0),     // 6: source quench: to 9
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 11, 1, 0),    // 7: time exceeded: to 9
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 12, 0, 14),   // 8: parameter problem? else reject
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8 + 9),        // 9: A = the quoted packet's protocol
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 12),    // 10: ICMP? else reject
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8),            // 11: A = first byte of the quoted IP header
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0F),        // 12
      BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2),           // 13: its length
      BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),           // 14
      BPF_STMT(BPF_MISC | BPF_TAX, 0),                  // 15: X = both IP headers' lengths
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8),            // 16: A = the quoted message's type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 8, 0, 5),     // 17: an echo request? else reject
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 8 + 4),        // 18: A = its identifier
      BPF_STMT(BPF_ALU | BPF_SUB | BPF_K, start),       // 19: A = its offset in the block
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xFFFF),      // 20
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, size, 1, 0),  // 21: outside? reject
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),           // 22: accept the whole packet
      BPF_STMT(BPF_RET | BPF_K, 0),                     // 23: reject
  };
}

bool EchoWaits::Expect(std::uint16_t id, std::uint16_t sequence, EchoWait& wait) {
  wait.answered = false;
  return waits_.emplace(Key(id, sequence), &wait).second;
}

void EchoWaits::Forget(std::uint16_t id, std::uint16_t sequence, const EchoWait& wait) {
  const auto found = waits_.find(Key(id, sequence));
  if (found != waits_.end() && found->second == &wait) waits_.erase(found);
}

EchoWait* EchoWaits::Deliver(const RawEchoPacket& packet, std::uint64_t arrivalNs, std::uint64_t receivedRealNs) {
  if (packet.kind == RawEchoPacket::Kind::Other) return nullptr;
  const auto found = waits_.find(Key(packet.id, packet.sequence));
  if (found == waits_.end()) return nullptr;
  EchoWait& wait = *found->second;
  // A reply comes from where the request went; an error from anywhere on
  // the way, quoting where the request went.
  const IPAddr destination = packet.kind == RawEchoPacket::Kind::Reply ? packet.from : packet.to;
  if (destination != wait.to) return nullptr;
  // What the kernel had before the request was made cannot answer it.
  if (receivedRealNs != 0 && receivedRealNs < wait.madeRealNs) return nullptr;
  // Answered once: a second reply finds nothing.
  waits_.erase(found);
  wait.answered = true;
  wait.from = packet.from;
  wait.ttl = packet.ttl;
  wait.status = packet.kind == RawEchoPacket::Kind::Reply ? IP_SUCCESS : packet.status;
  wait.dataSize = packet.kind == RawEchoPacket::Kind::Reply ? std::min(packet.dataSize, wait.room) : 0;
  if (wait.dataSize != 0) std::memcpy(wait.data, packet.data, wait.dataSize);
  wait.arrivalNs = arrivalNs;
  wait.receivedRealNs = receivedRealNs;
  return &wait;
}

EchoWait* EchoWaits::Latest() const {
  EchoWait* latest = nullptr;
  for (const auto& waiting : waits_) {
    if (latest == nullptr || waiting.second->deadlineNs > latest->deadlineNs) latest = waiting.second;
  }
  return latest;
}

std::uint64_t EchoRoundTripNs(std::uint64_t sentNs, std::uint64_t arrivalNs, std::uint64_t sentRealNs,
                              std::uint64_t receivedRealNs) {
  const std::uint64_t read = arrivalNs > sentNs ? arrivalNs - sentNs : 0;
  if (receivedRealNs == 0 || receivedRealNs < sentRealNs) return read;
  const std::uint64_t received = receivedRealNs - sentRealNs;
  return received <= read ? received : read;
}

}  // namespace qhb::platform
