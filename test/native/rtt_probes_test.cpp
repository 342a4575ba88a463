// What the probes make of the platform's answers, which row of the TCP table
// is the host's connection, and how the options become settings.
#include "rtt/options.h"
#include "rtt/probes.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qhb {
namespace {

TEST(EstatsResult, SampleOnlyWhenTheReadSucceedsAndEveryFigureIsMeasured) {
  const struct {
    ULONG result;
    ULONG sample, min, max;
    std::uint32_t rttMs, errorCode;
  } cases[] = {
      {0, 12, 10, 30, 12, 0},       {0, 0, 10, 30, kNoSample, 0},  // SampleRtt 0 is no measurement, not a 0 ms sample
      {0, 12, 0, 30, kNoSample, 0}, {0, 12, 10, 0, kNoSample, 0}, {1168, 12, 10, 30, kNoSample, 1168},
      {87, 0, 0, 0, kNoSample, 87}, {50, 1, 1, 1, kNoSample, 50},
  };
  for (const auto& c : cases) {
    TCP_ESTATS_PATH_ROD_v0 rod{};
    rod.SampleRtt = c.sample;
    rod.MinRtt = c.min;
    rod.MaxRtt = c.max;
    const ProbeResult result = ResultFromPathStats(c.result, rod);
    EXPECT_EQ(result.rttMs, c.rttMs) << c.result << " " << c.sample << "/" << c.min << "/" << c.max;
    EXPECT_EQ(result.errorCode, c.errorCode);
    EXPECT_EQ(result.source, SampleSource::Estats);
  }
}

TEST(EchoResult, ZeroRepliesGiveTheLastErrorAFailedStatusGivesTheStatus) {
  const struct {
    DWORD replies, lastError;
    ULONG status, roundTrip;
    std::uint32_t rttMs, errorCode;
  } cases[] = {
      {1, 0, IP_SUCCESS, 0, 0, 0},  // faster than a millisecond: a sample of 0
      {1, 0, IP_SUCCESS, 17, 17, 0},
      {0, IP_REQ_TIMED_OUT, IP_SUCCESS, 0, kNoSample, 11010},
      {1, 0, IP_DEST_HOST_UNREACHABLE, 3, kNoSample, 11003},
      {2, 0, IP_TTL_EXPIRED_TRANSIT, 3, kNoSample, 11013},
  };
  for (const auto& c : cases) {
    ICMP_ECHO_REPLY reply{};
    reply.Status = c.status;
    reply.RoundTripTime = c.roundTrip;
    const ProbeResult result = ResultFromEcho(c.replies, c.lastError, reply);
    EXPECT_EQ(result.rttMs, c.rttMs) << c.replies << " " << c.status;
    EXPECT_EQ(result.errorCode, c.errorCode);
    EXPECT_EQ(result.source, SampleSource::Icmp);
  }
}

TEST(EchoPayload, IsTheNameAndZerosInThirtyTwoBytes) {
  ASSERT_EQ(sizeof(kEchoPayload), 32u);
  EXPECT_EQ(std::memcmp(kEchoPayload, "quorvelle-rtt", 13), 0);
  for (std::size_t i = 13; i < sizeof(kEchoPayload); ++i) EXPECT_EQ(kEchoPayload[i], 0) << i;
  // 64-bit layouts: a 40-byte reply record and a 16-byte status block.
  EXPECT_EQ(kEchoReplyBufferSize, 40u + 32u + 8u + 16u);
}

TEST(OwnTcpRow, TheStatisticsRowIsTheFirstFiveFields) {
  const MIB_TCPROW_OWNER_PID row{5, 1, 2, 3, 4, 6};
  const MIB_TCPROW connection = ConnectionOf(row);
  EXPECT_EQ(connection.dwState, 5u);
  EXPECT_EQ(connection.dwLocalAddr, 1u);
  EXPECT_EQ(connection.dwLocalPort, 2u);
  EXPECT_EQ(connection.dwRemoteAddr, 3u);
  EXPECT_EQ(connection.dwRemotePort, 4u);
}

// A search over a scripted table and clock, counting its reads.
struct ScriptedSearch {
  static constexpr DWORD kSelf = 4242;
  std::atomic<std::uint64_t> nowNs{1'000'000'000};
  std::vector<MIB_TCPROW_OWNER_PID> table;
  DWORD result = 0;
  std::vector<platform::TcpEndpointSet> reads;  // what each read was asked for
  OwnConnectionSearch search{[this](const platform::TcpEndpointSet& wanted, std::vector<MIB_TCPROW_OWNER_PID>& rows) {
                               reads.push_back(wanted);
                               // Every row toward a wanted endpoint, whatever its state: the search
                               // itself keeps the established ones.
                               for (const auto& row : table) {
                                 if (wanted.count(platform::RemoteEndpointOf(row)) != 0) rows.push_back(row);
                               }
                               return result;
                             },
                             [this] { return nowNs.load(); }, kSelf};
  OwnConnectionSearch::Pause pause = [this](std::uint64_t ns) {
    pausedNs += ns;
    nowNs += ns;
    return !stopped.load();
  };
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> pausedNs{0};

  void Add(DWORD state, std::uint16_t localPort, std::uint32_t addr, std::uint16_t port, DWORD pid) {
    table.push_back({state, htonl(0x7F000001), htons(localPort), htonl(addr), htons(port), pid});
  }
  bool Find(SearchTicket& ticket, std::uint32_t addr, std::uint16_t port, MIB_TCPROW_OWNER_PID& row,
            std::uint32_t& code) {
    code = 0;
    return search.Find(htonl(addr), port, ticket, pause, row, &code);
  }
};

TEST(OwnConnectionSearch, OneReadServesEverySessionSearchingWithinTheShareWindow) {
  ScriptedSearch s;
  constexpr int kSessions = 1000;
  for (int i = 0; i < kSessions; ++i) s.Add(MIB_TCP_STATE_ESTAB, 40000 + i, 0x0A000000 + i, 443, ScriptedSearch::kSelf);
  std::vector<SearchTicket> tickets(kSessions);
  MIB_TCPROW_OWNER_PID row{};
  std::uint32_t code = 0;
  // The sessions name their endpoints as they first search. One after the
  // other, each finds the last read without its endpoint: it waits for the
  // share window to pass, so that reads are that far apart at least.
  const std::uint64_t firstRoundNs = s.nowNs;
  ASSERT_TRUE(s.Find(tickets[0], 0x0A000000, 443, row, code));
  EXPECT_EQ(s.reads.size(), 1u);
  EXPECT_EQ(s.pausedNs, 0u);
  for (int i = 1; i < kSessions; ++i) {
    ASSERT_TRUE(s.Find(tickets[i], 0x0A000000 + i, 443, row, code)) << i;
    EXPECT_EQ(ntohs(static_cast<std::uint16_t>(row.dwLocalPort)), 40000 + i);
  }
  EXPECT_EQ(s.reads.size(), static_cast<std::size_t>(kSessions));
  EXPECT_EQ(s.nowNs - firstRoundNs, (kSessions - 1) * kSearchShareNs);

  // The next round, every session named: one read for all, within the window.
  s.nowNs += 250'000'000;
  for (int i = 0; i < kSessions; ++i) {
    ASSERT_TRUE(s.Find(tickets[i], 0x0A000000 + i, 443, row, code));
    if (i == kSessions / 2) s.nowNs += kSearchShareNs - 1;
  }
  EXPECT_EQ(s.reads.size(), static_cast<std::size_t>(kSessions) + 1);
  EXPECT_EQ(s.reads.back().size(), static_cast<std::size_t>(kSessions));
  // Past the window, the table is read again, at once.
  s.nowNs += 1;
  s.pausedNs = 0;
  ASSERT_TRUE(s.Find(tickets[0], 0x0A000000, 443, row, code));
  EXPECT_EQ(s.reads.size(), static_cast<std::size_t>(kSessions) + 2);
  EXPECT_EQ(s.pausedNs, 0u);

  // Released endpoints are not asked for any more.
  for (int i = 1; i < kSessions; ++i) tickets[i].Release();
  s.nowNs += kSearchShareNs;
  ASSERT_TRUE(s.Find(tickets[0], 0x0A000000, 443, row, code));
  EXPECT_EQ(s.reads.back().size(), 1u);
}

TEST(OwnConnectionSearch, FindsTheFirstEstablishedConnectionOfThisProcessToTheEndpointOrSaysWhy) {
  ScriptedSearch s;
  constexpr DWORD self = ScriptedSearch::kSelf;
  constexpr std::uint32_t endpoint = 0x0A000005;               // 10.0.0.5
  s.Add(MIB_TCP_STATE_ESTAB, 50000, endpoint, 443, 77);        // another process's
  s.Add(MIB_TCP_STATE_SYN_SENT, 50001, endpoint, 443, self);   // still connecting
  s.Add(MIB_TCP_STATE_FIN_WAIT1, 50002, endpoint, 443, self);  // closing
  s.Add(MIB_TCP_STATE_ESTAB, 50003, endpoint + 1, 443, self);  // other address
  s.Add(MIB_TCP_STATE_ESTAB, 50004, endpoint, 0xBB01, self);   // port byte-swapped
  s.Add(MIB_TCP_STATE_LISTEN, 443, 0, 0, self);
  s.Add(MIB_TCP_STATE_ESTAB, 50005, endpoint, 443, self);  // the one
  s.Add(MIB_TCP_STATE_ESTAB, 50006, endpoint, 443, self);
  s.Add(MIB_TCP_STATE_ESTAB, 50007, endpoint, 444, 77);
  SearchTicket ticket;
  MIB_TCPROW_OWNER_PID row{};
  std::uint32_t code = 0;
  ASSERT_TRUE(s.Find(ticket, endpoint, 443, row, code));
  EXPECT_EQ(ntohs(static_cast<std::uint16_t>(row.dwLocalPort)), 50005);
  EXPECT_EQ(row.dwOwningPid, self);

  const struct {
    std::uint32_t addr;
    std::uint16_t port;
    DWORD result;
    std::uint32_t code;
  } misses[] = {
      {endpoint, 444, 0, 1168},      // only another process's connection
      {endpoint + 2, 443, 0, 1168},  // no connection at all
      {endpoint, 0, 0, 1168},        // port 0 never matches
      {0, 0, 0, 1168},
      {endpoint, 443, 87, 87},  // the read failed
  };
  for (const auto& miss : misses) {
    s.result = miss.result;
    s.nowNs += kSearchShareNs;
    SearchTicket other;
    EXPECT_FALSE(s.Find(other, miss.addr, miss.port, row, code)) << miss.port;
    EXPECT_EQ(code, miss.code) << miss.port;
  }
  // An empty table; the ticket, named in the other search, is named here.
  ScriptedSearch empty;
  EXPECT_FALSE(empty.Find(ticket, endpoint, 443, row, code));
  EXPECT_EQ(code, 1168u);
  EXPECT_EQ(empty.reads.size(), 1u);
}

TEST(OwnConnectionSearch, AStopEndsTheWaitForTheNextRead) {
  ScriptedSearch s;
  SearchTicket first;
  SearchTicket second;
  MIB_TCPROW_OWNER_PID row{};
  std::uint32_t code = 0;
  EXPECT_FALSE(s.Find(first, 0x0A000001, 443, row, code));
  EXPECT_EQ(code, 1168u);
  // The second endpoint is not in that read, and the next may begin only
  // after the share window: the session is stopped meanwhile.
  s.stopped = true;
  code = 7;
  EXPECT_FALSE(s.Find(second, 0x0A000002, 443, row, code));
  EXPECT_EQ(code, 0u) << "a search cut short reports nothing";
  EXPECT_EQ(s.reads.size(), 1u);
}

TEST(OwnConnectionSearch, SessionsSearchingTogetherShareReads) {
  ScriptedSearch s;
  constexpr int kThreads = 64;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  std::atomic<int> misses{0};
  const std::uint64_t startNs = s.nowNs;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&s, &misses, t] {
      SearchTicket ticket;
      for (int round = 0; round < kRounds; ++round) {
        MIB_TCPROW_OWNER_PID row{};
        std::uint32_t code = 0;
        if (s.search.Find(htonl(0x0A000000 + t), 443, ticket, s.pause, row, &code) || code != 1168) ++misses;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(misses.load(), 0);
  // Reads begin a share window apart at least (the pauses move the scripted
  // clock): the 1,280 searches took one read per window.
  EXPECT_LE(s.search.Reads(), (s.nowNs - startNs) / kSearchShareNs + 1);
  EXPECT_LT(s.search.Reads(), static_cast<std::uint64_t>(kThreads * kRounds));
}

TEST(RttOptions, MethodNamesAreComparedExactly) {
  const struct {
    const char* name;
    ProbeMethod method;
  } cases[] = {{"estats", ProbeMethod::Estats}, {"icmp", ProbeMethod::Icmp}, {"auto", ProbeMethod::Auto},
               {"ESTATS", ProbeMethod::Auto},   {"Icmp", ProbeMethod::Auto}, {"icmp ", ProbeMethod::Auto},
               {"", ProbeMethod::Auto},         {"ping", ProbeMethod::Auto}};
  for (const auto& c : cases) EXPECT_EQ(MethodFromName(c.name), c.method) << '"' << c.name << '"';
  EXPECT_EQ(MethodFromName(std::string("icmp\0", 5)), ProbeMethod::Auto);
}

TEST(RttOptions, IntervalHasAFloorAndTimeoutABand) {
  const struct {
    std::uint32_t requested, interval, timeout;
  } cases[] = {
      {0, 100, 50},       {49, 100, 50},      {50, 100, 50},
      {99, 100, 99},      {100, 100, 100},    {200, 200, 200},
      {5000, 5000, 5000}, {5001, 5001, 5000}, {0xFFFFFFFFu, 0xFFFFFFFFu, 5000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClampPollIntervalMs(c.requested), c.interval) << c.requested;
    EXPECT_EQ(ClampIcmpTimeoutMs(c.requested), c.timeout) << c.requested;
  }
}

TEST(RttOptions, OnlyIpv4LiteralsParseIntoNetworkOrderBytes) {
  std::uint32_t address = 0;
  ASSERT_TRUE(ParseIpv4Literal("127.0.0.1", address));
  const unsigned char loopback[4] = {127, 0, 0, 1};
  EXPECT_EQ(std::memcmp(&address, loopback, 4), 0);
  ASSERT_TRUE(ParseIpv4Literal("255.255.255.255", address));
  EXPECT_EQ(address, 0xFFFFFFFFu);

  const std::string rejected[] = {"",      "localhost",  "::1",        "1.2.3.256",
                                  "1.2.3", " 127.0.0.1", "127.0.0.1 ", std::string("127.0.0.1\0junk", 14)};
  for (const auto& text : rejected) {
    address = 7;
    EXPECT_FALSE(ParseIpv4Literal(text, address)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace qhb
