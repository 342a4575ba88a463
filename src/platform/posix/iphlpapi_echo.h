// The pure parts of ICMP echo on the process's raw ICMP sockets: the block
// of identifiers its raw handles take, the kernel filter that keeps only what
// can answer them, the reading of a packet, and the table that hands each
// packet to the request it answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <linux/filter.h>

#include "iphlpapi.h"

namespace qhb::platform {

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

// What one packet read from a raw ICMP socket (IP header first) says: an echo
// reply, an ICMP error that quotes an echo request, or neither.
struct RawEchoPacket {
  enum class Kind : std::uint8_t { Other, Reply, Error };
  Kind kind = Kind::Other;
  std::uint16_t id = 0;  // the reply's, or the quoted request's; host order
  std::uint16_t sequence = 0;
  IPAddr from = 0;  // the packet's source
  IPAddr to = 0;    // an error: where the quoted request went
  UCHAR ttl = 0;
  ULONG status = IP_SUCCESS;            // an error's IP status
  const unsigned char* data = nullptr;  // a reply's echoed data, inside the packet
  std::size_t dataSize = 0;
};
RawEchoPacket ParseRawEchoPacket(const unsigned char* packet, std::size_t size);

// The identifiers of the process's raw handles: a run of `Size()` numbers
// from `Start()` (modulo 65536), which the kernel filter accepts. Each is
// held by one handle at most; they are taken in turn, so that an identifier
// just given back is the last to be taken again. Full, the block doubles.
class EchoIdBlock {
 public:
  static constexpr std::uint32_t kFirstSize = 64;
  // Half the numbers: each handle has a twin identifier too, 32768 on.
  static constexpr std::uint32_t kAll = 32768;

  explicit EchoIdBlock(std::uint16_t start) : start_(start), held_(kFirstSize, false) {}

  // False when all `kAll` identifiers are held. `grew` tells whether the block
  // is larger now (its filter must then be made again).
  bool Take(std::uint16_t& id, bool& grew);
  void Give(std::uint16_t id);

  std::uint16_t Start() const { return start_; }
  std::uint32_t Size() const { return static_cast<std::uint32_t>(held_.size()); }
  std::uint32_t Held() const { return heldCount_; }

 private:
  const std::uint16_t start_;
  std::vector<bool> held_;  // by offset from start_
  std::uint32_t cursor_ = 0;
  std::uint32_t heldCount_ = 0;
};

// A classic BPF program for a raw ICMP socket that accepts echo replies whose
// identifier is in the block [start, start + size) modulo 65536, and the ICMP
// errors (unreachable, source quench, time exceeded, parameter problem) that
// quote an echo request with such an identifier; it rejects everything else.
std::vector<sock_filter> EchoFilterProgram(std::uint16_t start, std::uint32_t size);

// One echo request waiting for its answer, and the answer once it came.
struct EchoWait {
  IPAddr to = 0;
  std::uint64_t madeRealNs = 0;   // when it began to wait, on the kernel's receive-time clock
  unsigned char* data = nullptr;  // where a reply's data is copied
  std::size_t room = 0;
  bool answered = false;
  ULONG status = IP_SUCCESS;
  IPAddr from = 0;
  UCHAR ttl = 0;
  std::size_t dataSize = 0;
  std::uint64_t arrivalNs = 0;       // when the answer was read (CLOCK_MONOTONIC)
  std::uint64_t receivedRealNs = 0;  // when the kernel received it; 0: not known
  void* waker = nullptr;             // its owner's: what wakes the thread that waits
  std::uint32_t wakes = 0;           // its owner's: the wakes promised to that thread
  bool cancelled = false;            // its owner's: a stop of that thread ended the wait
  std::uint64_t deadlineNs = 0;      // its owner's: when its time is up (CLOCK_MONOTONIC)
};

// The requests of the process's raw handles that wait for an answer, by
// identifier and number. Used under its owner's lock.
class EchoWaits {
 public:
  // False when a request with these numbers waits already.
  bool Expect(std::uint16_t id, std::uint16_t sequence, EchoWait& wait);
  void Forget(std::uint16_t id, std::uint16_t sequence, const EchoWait& wait);
  // Completes the request the packet answers (a reply with its identifier
  // and number from its destination, or an error quoting it, that the kernel
  // received at `receivedRealNs` or later) and forgets it; answers that
  // request, or nullptr when the packet answers none that waits (another
  // process's, a late reply to a request given up, a second reply, one that
  // came before the request). `receivedRealNs` 0: not known.
  EchoWait* Deliver(const RawEchoPacket& packet, std::uint64_t arrivalNs, std::uint64_t receivedRealNs);
  std::size_t Waiting() const { return waits_.size(); }
  // The request that waits with the latest deadline, or nullptr when none
  // does.
  EchoWait* Latest() const;

 private:
  static std::uint32_t Key(std::uint16_t id, std::uint16_t sequence) { return std::uint32_t{id} << 16 | sequence; }
  std::unordered_map<std::uint32_t, EchoWait*> waits_;
};

// The round trip of an answer: from the send (`sentNs` on the monotonic
// clock, `sentRealNs` on the kernel's receive-time clock) to the kernel's
// receipt of the answer, where that clock gives a figure no larger than the
// monotonic one to the answer's read (`arrivalNs`); that figure otherwise
// (the clock was set meanwhile, or the kernel gave no time).
std::uint64_t EchoRoundTripNs(std::uint64_t sentNs, std::uint64_t arrivalNs, std::uint64_t sentRealNs,
                              std::uint64_t receivedRealNs);

}  // namespace qhb::platform
