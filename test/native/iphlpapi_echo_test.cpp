// The pure parts of echo on the process's raw ICMP sockets: the block of
// identifiers, the kernel filter made from it (run by the kernel itself, on a
// Unix datagram socket, which takes socket filters as a raw socket does), and
// the table that hands each packet to the request it answers.
#include "platform/posix/iphlpapi_echo.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace qhb::platform;

constexpr IPAddr kTarget = 0x0700007F;  // 127.0.0.7 in network byte order
constexpr IPAddr kRouter = 0x0200A8C0;  // 192.168.0.2

// Gives the identifiers in the order they were handed out. The growth flag is dropped here, so the
// tests about growth call Take themselves.
std::vector<std::uint16_t> TakeAll(EchoIdBlock& block, int count) {
  std::vector<std::uint16_t> ids;
  for (int i = 0; i < count; ++i) {
    std::uint16_t id = 0;
    bool grew = false;
    EXPECT_TRUE(block.Take(id, grew));
    ids.push_back(id);
  }
  return ids;
}

TEST(EchoIdBlock, TakesIdentifiersInTurnAcrossTheEndOfTheNumbers) {
  // Two short of 65536, so the third identifier has to wrap round to 0.
  EchoIdBlock block(65534);
  EXPECT_EQ(TakeAll(block, 4), (std::vector<std::uint16_t>{65534, 65535, 0, 1}));
  EXPECT_EQ(block.Held(), 4u);
}

TEST(EchoIdBlock, AnIdentifierGivenBackIsTheLastToBeTakenAgain) {
  EchoIdBlock block(1000);
  TakeAll(block, 10);
  block.Give(1002);
  // The free numbers after the last taken come first, 1002 only once the
  // turn comes round to it.
  const auto next = TakeAll(block, EchoIdBlock::kFirstSize - 10 + 1);
  // 1000 to 1009 were taken, so the turn goes on at 1010. The kFirstSize - 10 numbers behind them
  // run out one take before the end, and the last take finds 1002, the one number free.
  EXPECT_EQ(next.front(), 1010);
  EXPECT_EQ(next.back(), 1002);
  EXPECT_EQ(block.Size(), EchoIdBlock::kFirstSize);
}

TEST(EchoIdBlock, AFullBlockDoublesAndGivesItsNewNumbersFirst) {
  EchoIdBlock block(500);
  TakeAll(block, EchoIdBlock::kFirstSize);
  block.Give(510);  // not full now: no growth
  std::uint16_t id = 0;
  bool grew = true;
  ASSERT_TRUE(block.Take(id, grew));
  EXPECT_FALSE(grew);
  EXPECT_EQ(id, 510);
  // Taking 510 filled the block again, so this take has to double it. The first new number follows
  // the old block's last, 500 + kFirstSize - 1.
  ASSERT_TRUE(block.Take(id, grew));
  EXPECT_TRUE(grew);
  EXPECT_EQ(id, 500 + EchoIdBlock::kFirstSize);
  EXPECT_EQ(block.Size(), 2 * EchoIdBlock::kFirstSize);
}

TEST(EchoIdBlock, EveryNumberOnceThenRefused) {
  EchoIdBlock block(12345);
  std::set<std::uint16_t> seen;
  // Also drives the doubling up to its limit: once kAll numbers are out, Take answers false
  // instead of growing.
  for (std::uint32_t i = 0; i < EchoIdBlock::kAll; ++i) {
    std::uint16_t id = 0;
    bool grew = false;
    ASSERT_TRUE(block.Take(id, grew)) << i;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), EchoIdBlock::kAll);
  EXPECT_EQ(block.Size(), EchoIdBlock::kAll);
  std::uint16_t id = 0;
  bool grew = false;
  EXPECT_FALSE(block.Take(id, grew));
  // The block is half the numbers: the other half are the twins.
  EXPECT_EQ(seen.count(static_cast<std::uint16_t>(12345 + EchoIdBlock::kAll)), 0u);
  // One number given back is enough to end the refusal; the turn finds 12352 in an otherwise full
  // block.
  block.Give(12345 + 7);
  ASSERT_TRUE(block.Take(id, grew));
  EXPECT_EQ(id, 12345 + 7);
}

TEST(EchoIdBlock, GivingBackWhatItDoesNotHoldChangesNothing) {
  EchoIdBlock block(100);
  TakeAll(block, 3);
  // 100 to 102 are held. 99 lies before the start, 103 is the next number not yet taken and 164
  // was not taken either, so the count must stay 3.
  for (const std::uint16_t id : {std::uint16_t{99}, std::uint16_t{164}, std::uint16_t{103}}) block.Give(id);
  EXPECT_EQ(block.Held(), 3u);
  block.Give(101);
  // A second return of the same number must not be counted: 3 held less one is 2.
  block.Give(101);
  EXPECT_EQ(block.Held(), 2u);
}

// ---------------------------------------------------------------------------
// Packets as a raw ICMP socket reads them: the IP header, then the message.

struct Packet {
  std::vector<unsigned char> bytes;
};

// Sets just the fields that the filter and the parser are tested on; the rest stays zero from the
// caller, the checksum included. The header length is kept in 32-bit words, so 20 bytes give 0x45
// and 24 give 0x46. The addresses are in network byte order already and are copied as they stand.
void PutIpHeader(unsigned char* at, std::size_t ipLength, std::uint8_t protocol, IPAddr from, IPAddr to) {
  at[0] = static_cast<unsigned char>(0x40 | ipLength / 4);
  at[8] = 64;
  at[9] = protocol;
  std::memcpy(at + 12, &from, 4);
  std::memcpy(at + 16, &to, 4);
}

// Identifier and number go in high byte first, as on the wire: 0xBEEF becomes BE at offset 4 and
// EF at offset 5.
void PutIcmpHeader(unsigned char* at, std::uint8_t type, std::uint8_t code, std::uint16_t id, std::uint16_t sequence) {
  at[0] = type;
  at[1] = code;
  at[4] = static_cast<unsigned char>(id >> 8);
  at[5] = static_cast<unsigned char>(id);
  at[6] = static_cast<unsigned char>(sequence >> 8);
  at[7] = static_cast<unsigned char>(sequence);
}

// An echo reply (or another message of `type`) from `from`, with 32 bytes
// of data of `mark`.
Packet Reply(std::uint16_t id, std::uint16_t sequence, IPAddr from = kTarget, std::uint8_t type = kEchoReply,
             std::size_t ipLength = 20, unsigned char mark = 0x5A) {
  Packet p;
  // The whole buffer takes the mark and then the headers are zeroed, which leaves 32 marked bytes
  // of data. With an ipLength of 24, the four option bytes are zeroed too.
  p.bytes.assign(ipLength + 8 + 32, mark);
  std::memset(p.bytes.data(), 0, ipLength + 8);
  PutIpHeader(p.bytes.data(), ipLength, IPPROTO_ICMP, from, 0x0100007F);
  PutIcmpHeader(p.bytes.data() + ipLength, type, 0, id, sequence);
  return p;
}

// An ICMP error of (type, code) from `from`, quoting a packet of
// `quotedProtocol` toward `to` whose first 8 bytes are an ICMP header of
// `quotedType` with (id, sequence).
Packet Error(std::uint8_t type, std::uint8_t code, std::uint16_t id, std::uint16_t sequence, IPAddr from = kRouter,
             IPAddr to = kTarget, std::uint8_t quotedType = kEchoRequest, std::uint8_t quotedProtocol = IPPROTO_ICMP) {
  Packet p;
  // Outer IP header, ICMP header, quoted IP header and the first 8 bytes of the quoted message:
  // the quoted parts start at 28 and 48.
  p.bytes.assign(20 + 8 + 20 + 8, 0);
  PutIpHeader(p.bytes.data(), 20, IPPROTO_ICMP, from, 0x0100007F);
  // Zeros for identifier and number here, so that a test finding the right ones must have read
  // them from the quoted header.
  PutIcmpHeader(p.bytes.data() + 20, type, code, 0, 0);
  PutIpHeader(p.bytes.data() + 28, 20, quotedProtocol, 0x0100007F, to);
  PutIcmpHeader(p.bytes.data() + 48, quotedType, 0, id, sequence);
  return p;
}

// Whether the filter made for the block lets the packet through.
bool Passes(const std::vector<sock_filter>& program, const Packet& packet) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  sock_fprog filter{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
  // The filter goes on the receiving end before the send, since it judges a packet as it is
  // queued.
  EXPECT_EQ(setsockopt(pair[1], SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof(filter)), 0) << std::strerror(errno);
  // A packet the filter rejects is dropped without an error to the sender.
  EXPECT_EQ(send(pair[0], packet.bytes.data(), packet.bytes.size(), 0), static_cast<ssize_t>(packet.bytes.size()));
  unsigned char received[256];
  // A Unix datagram is queued by the time send returns, so a read that does not block tells a
  // dropped packet from one let through.
  const ssize_t n = recv(pair[1], received, sizeof(received), MSG_DONTWAIT);
  close(pair[0]);
  close(pair[1]);
  if (n >= 0) {
    // A socket filter answers how many bytes to keep, so one that answers too few would cut the
    // packet short; the length shows that.
    EXPECT_EQ(static_cast<std::size_t>(n), packet.bytes.size());
  }
  return n >= 0;
}

TEST(EchoFilterProgram, KeepsOnlyRepliesAndErrorsForTheBlocksIdentifiers) {
  // The block may wrap: 65500 with 64 numbers runs to 65535 and on to 27, so 27 passes while 28
  // and 65499 do not. The rows with a 24-byte IP header make the program find the ICMP message
  // from the header length rather than at a fixed 20.
  const struct {
    const char* what;
    std::uint16_t start;
    std::uint32_t size;
    Packet packet;
    bool passes;
  } cases[] = {
      {"reply, first of the block", 1000, 64, Reply(1000, 1), true},
      {"reply, last of the block", 1000, 64, Reply(1063, 1), true},
      {"reply, just before the block", 1000, 64, Reply(999, 1), false},
      {"reply, just after the block", 1000, 64, Reply(1064, 1), false},
      {"reply, block across 65535", 65500, 64, Reply(27, 1), true},
      {"reply, after a block across 65535", 65500, 64, Reply(28, 1), false},
      {"reply, before a block across 65535", 65500, 64, Reply(65499, 1), false},
      {"reply, the whole range", 3, 65536, Reply(2, 1), true},
      {"reply behind IP options", 1000, 64, Reply(1010, 1, kTarget, kEchoReply, 24), true},
      {"another identifier behind IP options", 1000, 64, Reply(999, 1, kTarget, kEchoReply, 24), false},
      {"echo request with a block identifier", 1000, 64, Reply(1010, 1, kTarget, kEchoRequest), false},
      {"timestamp reply with a block identifier", 1000, 64, Reply(1010, 1, kTarget, 14), false},
      {"host unreachable for a block request", 1000, 64, Error(3, 1, 1020, 9), true},
      {"source quench for a block request", 1000, 64, Error(4, 0, 1020, 9), true},
      {"time exceeded for a block request", 1000, 64, Error(11, 0, 1020, 9), true},
      {"parameter problem for a block request", 1000, 64, Error(12, 0, 1020, 9), true},
      {"unreachable for another identifier", 1000, 64, Error(3, 1, 2020, 9), false},
      {"redirect quoting a block request", 1000, 64, Error(5, 1, 1020, 9), false},
      {"unreachable quoting a reply", 1000, 64, Error(3, 1, 1020, 9, kRouter, kTarget, kEchoReply), false},
      {"unreachable quoting a UDP packet", 1000, 64, Error(3, 3, 1020, 9, kRouter, kTarget, kEchoRequest, IPPROTO_UDP),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Passes(EchoFilterProgram(c.start, c.size), c.packet), c.passes) << c.what;
  }
  Packet headerOnly = Reply(1000, 1);
  // No ICMP type is left to load, and a socket filter that loads past the packet's end drops it.
  headerOnly.bytes.resize(20);
  EXPECT_FALSE(Passes(EchoFilterProgram(1000, 64), headerOnly)) << "an IP header alone";
}

// ---------------------------------------------------------------------------

TEST(RawEchoPacket, ReadsRepliesAndTheErrorsThatQuoteAnEchoRequest) {
  const Packet reply = Reply(0xBEEF, 0x1234, kTarget, kEchoReply, 24);
  const RawEchoPacket r = ParseRawEchoPacket(reply.bytes.data(), reply.bytes.size());
  EXPECT_EQ(r.kind, RawEchoPacket::Kind::Reply);
  EXPECT_EQ(r.id, 0xBEEF);
  EXPECT_EQ(r.sequence, 0x1234);
  EXPECT_EQ(r.from, kTarget);
  EXPECT_EQ(r.ttl, 64);
  EXPECT_EQ(r.dataSize, 32u);
  // The data is not copied but pointed to inside the packet, behind 24 bytes of IP header and 8 of
  // ICMP, so the parsed result must not outlive the packet.
  EXPECT_EQ(r.data, reply.bytes.data() + 24 + 8);

  const Packet error = Error(3, 1, 0xBEEF, 0x1234);
  const RawEchoPacket e = ParseRawEchoPacket(error.bytes.data(), error.bytes.size());
  EXPECT_EQ(e.kind, RawEchoPacket::Kind::Error);
  EXPECT_EQ(e.id, 0xBEEF);
  EXPECT_EQ(e.sequence, 0x1234);
  // The sender of the error and the destination of the quoted request are kept apart: a router
  // reports on a request that went to someone else.
  EXPECT_EQ(e.from, kRouter);
  EXPECT_EQ(e.to, kTarget);
  EXPECT_EQ(e.status, IP_DEST_HOST_UNREACHABLE);

  // Well formed, but none of them answers an echo request of ours.
  const Packet others[] = {
      Error(3, 1, 1, 1, kRouter, kTarget, kEchoReply),
      Error(3, 3, 1, 1, kRouter, kTarget, kEchoRequest, IPPROTO_UDP),
      Error(5, 1, 1, 1),  // a redirect answers no request
      Reply(1, 1, kTarget, kEchoRequest),
  };
  for (const auto& other : others) {
    EXPECT_EQ(ParseRawEchoPacket(other.bytes.data(), other.bytes.size()).kind, RawEchoPacket::Kind::Other);
  }
  Packet cut = Error(3, 1, 1, 1);
  cut.bytes.resize(20 + 8 + 20 + 4);  // the quoted header cut short
  EXPECT_EQ(ParseRawEchoPacket(cut.bytes.data(), cut.bytes.size()).kind, RawEchoPacket::Kind::Other);
  // One byte short of the smallest IP header.
  EXPECT_EQ(ParseRawEchoPacket(cut.bytes.data(), 19).kind, RawEchoPacket::Kind::Other);
}

// A request waiting in the table, with room for 32 bytes of data.
struct Waiting {
  // The wait points into this object's own buffer, so a Waiting must not be copied or moved once
  // made.
  explicit Waiting(IPAddr to = kTarget) {
    wait.to = to;
    wait.data = data;
    wait.room = sizeof(data);
  }
  EchoWait wait;
  unsigned char data[32] = {};
};

EchoWait* Deliver(EchoWaits& waits, const Packet& packet, std::uint64_t arrivalNs = 4'000'000,
                  std::uint64_t receivedRealNs = 0) {
  return waits.Deliver(ParseRawEchoPacket(packet.bytes.data(), packet.bytes.size()), arrivalNs, receivedRealNs);
}

TEST(EchoWaits, AReplyCompletesOnlyTheRequestWithItsIdentifierAndNumber) {
  EchoWaits waits;
  Waiting a, b;
  ASSERT_TRUE(waits.Expect(100, 7, a.wait));
  // Both wait with the number 7, so the identifier alone has to tell them apart.
  ASSERT_TRUE(waits.Expect(101, 7, b.wait));
  EXPECT_EQ(Deliver(waits, Reply(100, 8)), nullptr) << "another number";
  EXPECT_EQ(Deliver(waits, Reply(102, 7)), nullptr) << "another identifier";
  EXPECT_EQ(Deliver(waits, Reply(100, 7, kRouter)), nullptr) << "from elsewhere than the request went";
  EXPECT_EQ(Deliver(waits, Reply(100, 7)), &a.wait);
  EXPECT_TRUE(a.wait.answered);
  EXPECT_FALSE(b.wait.answered);
  // An answered request is off the table, so a duplicate cannot overwrite the first answer.
  EXPECT_EQ(Deliver(waits, Reply(100, 7)), nullptr) << "a second reply";
  EXPECT_EQ(waits.Waiting(), 1u);
  EXPECT_EQ(Deliver(waits, Reply(101, 7)), &b.wait);
  EXPECT_EQ(waits.Waiting(), 0u);
}

TEST(EchoWaits, TheAnswerIsTimedAtItsArrivalAndItsDataCopiedIntoTheRoomGiven) {
  EchoWaits waits;
  Waiting w;
  ASSERT_TRUE(waits.Expect(5, 5, w.wait));
  Packet reply = Reply(5, 5);
  reply.bytes.insert(reply.bytes.end(), 8, 0x77);  // 40 bytes of data for 32 of room
  ASSERT_EQ(Deliver(waits, reply, 13'500'000), &w.wait);
  EXPECT_EQ(w.wait.arrivalNs, 13'500'000u);
  EXPECT_EQ(w.wait.status, IP_SUCCESS);
  EXPECT_EQ(w.wait.from, kTarget);
  EXPECT_EQ(w.wait.ttl, 64);
  // The size is what was copied, 32, not the 40 bytes that came; the 0x77 bytes behind them are
  // left out.
  EXPECT_EQ(w.wait.dataSize, 32u);
  EXPECT_EQ(std::vector<unsigned char>(w.data, w.data + 32), std::vector<unsigned char>(32, 0x5A));
}

TEST(EchoWaits, AnErrorCompletesTheRequestItQuotesWithItsStatusAndItsSender) {
  EchoWaits waits;
  Waiting w;
  ASSERT_TRUE(waits.Expect(9, 1, w.wait));
  // Identifier and number match, but the quoted packet went to kRouter and the request to kTarget.
  EXPECT_EQ(Deliver(waits, Error(3, 1, 9, 1, kRouter, kRouter)), nullptr) << "a request toward elsewhere";
  ASSERT_EQ(Deliver(waits, Error(11, 0, 9, 1)), &w.wait);
  EXPECT_EQ(w.wait.status, IP_TTL_EXPIRED_TRANSIT);
  EXPECT_EQ(w.wait.from, kRouter);
  EXPECT_EQ(w.wait.dataSize, 0u);
}

TEST(EchoWaits, ARequestGivenUpTakesNoLateReplyAndItsNumbersCanWaitAgain) {
  EchoWaits waits;
  Waiting first, second;
  ASSERT_TRUE(waits.Expect(40, 2, first.wait));
  // One reply could not be given to two requests, so the second is refused and the first stays in
  // the table.
  EXPECT_FALSE(waits.Expect(40, 2, second.wait)) << "the same numbers twice";
  // Another's request with the same numbers does not take the first off.
  waits.Forget(40, 2, second.wait);
  EXPECT_EQ(waits.Waiting(), 1u);
  waits.Forget(40, 2, first.wait);
  EXPECT_EQ(Deliver(waits, Reply(40, 2)), nullptr);
  EXPECT_FALSE(first.wait.answered);
  ASSERT_TRUE(waits.Expect(40, 2, second.wait));
  EXPECT_EQ(Deliver(waits, Reply(40, 2)), &second.wait);
}

TEST(EchoWaits, TheTurnGoesToTheRequestThatWaitsLongest) {
  EchoWaits waits;
  EXPECT_EQ(waits.Latest(), nullptr);
  Waiting requests[3];
  // Neither the first nor the last request entered is the right one, so the order must come from
  // the deadlines: 1400, then 900, then 700.
  const std::uint64_t deadlines[3] = {700, 1400, 900};
  for (int i = 0; i < 3; ++i) {
    requests[i].wait.deadlineNs = deadlines[i];
    ASSERT_TRUE(waits.Expect(50, static_cast<std::uint16_t>(i), requests[i].wait));
  }
  EXPECT_EQ(waits.Latest(), &requests[1].wait);
  // Answered, it waits no more.
  EXPECT_EQ(Deliver(waits, Reply(50, 1)), &requests[1].wait);
  EXPECT_EQ(waits.Latest(), &requests[2].wait);
  waits.Forget(50, 2, requests[2].wait);
  EXPECT_EQ(waits.Latest(), &requests[0].wait);
}

TEST(EchoWaits, WhatTheKernelReceivedBeforeTheRequestWasMadeIsNotItsAnswer) {
  EchoWaits waits;
  Waiting w;
  // Compared with the kernel's receive time, not with the arrival of 9: one nanosecond earlier is
  // refused, while the same nanosecond counts as an answer.
  w.wait.madeRealNs = 5'000'000'000;
  ASSERT_TRUE(waits.Expect(3, 3, w.wait));
  EXPECT_EQ(Deliver(waits, Reply(3, 3), 9, 4'999'999'999), nullptr);
  EXPECT_EQ(Deliver(waits, Error(3, 1, 3, 3), 9, 4'000'000'000), nullptr);
  EXPECT_FALSE(w.wait.answered);
  EXPECT_EQ(Deliver(waits, Reply(3, 3), 9, 5'000'000'000), &w.wait);
}

TEST(EchoRoundTrip, RunsToTheKernelsReceiptWhereItsClockAgreesElseToTheRead) {
  // `sent` and `read` are of one clock, `sentReal` and `received` of another that may be set while
  // a request waits. The second clock's difference counts when it lies between 0 and read - sent:
  // 71 - 70 ms gives 1 ms, within the 4 ms to the read. 90 - 70 gives 20 ms, which is past the
  // read, so the 4 ms stand.
  const struct {
    const char* what;
    std::uint64_t sent, read, sentReal, received, expected;
  } cases[] = {
      {"received 1 ms after the send, read 4 ms after", 1'000'000, 5'000'000, 70'000'000, 71'000'000, 1'000'000},
      {"received as it was read", 1'000'000, 5'000'000, 70'000'000, 74'000'000, 4'000'000},
      {"no receive time", 1'000'000, 5'000'000, 70'000'000, 0, 4'000'000},
      {"clock set back: received before the send", 1'000'000, 5'000'000, 70'000'000, 60'000'000, 4'000'000},
      {"clock set forward: received after the read", 1'000'000, 5'000'000, 70'000'000, 90'000'000, 4'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EchoRoundTripNs(c.sent, c.read, c.sentReal, c.received), c.expected) << c.what;
  }
}

}  // namespace
