// The two round-trip probes' use of the platform: the host's own TCP
// connection and its path statistics, and one ICMP echo. The members of
// RttSession that run them are thin; what a platform answer means is decided
// here, in functions the native tests call directly.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "platform/tcp_rows.h"
#include "rtt/sampler.h"

namespace qhb {

// The echo request's payload: "quorvelle-rtt" and zeros, 32 bytes.
constexpr std::uint16_t kEchoPayloadSize = 32;
extern const unsigned char kEchoPayload[kEchoPayloadSize];
// IcmpSendEcho2's documented rule for the reply buffer: one ICMP_ECHO_REPLY,
// the request data, 8 bytes more for an ICMP error and an IO_STATUS_BLOCK
// (96 bytes with 64-bit pointers, 76 with 32-bit ones).
constexpr DWORD kEchoReplyBufferSize = static_cast<DWORD>(sizeof(ICMP_ECHO_REPLY) + kEchoPayloadSize + 8 +
                                                          sizeof(IO_STATUS_BLOCK));

// An established connection of the process `processId`.
inline bool IsOwnEstablished(const MIB_TCPROW_OWNER_PID& row, DWORD processId) {
  return row.dwOwningPid == processId && row.dwState == MIB_TCP_STATE_ESTAB;
}

// The searches of every session of the process for its own connection. A
// session that searches names its endpoint once (`SearchTicket`) and keeps it
// named until it has found the connection or ends; one read of the table then
// serves every named endpoint, and every search begun within kSearchShareNs
// of a read that covered its endpoint is answered from that read. Reads begin
// kSearchShareNs apart at least: a search that finds a read in progress, or
// a younger read that did not cover its endpoint, waits for it or for the
// next (each one bounded step). Each search costs its session a lookup; a
// read costs the table once for all, at most once per kSearchShareNs.
constexpr std::uint64_t kSearchShareNs = 10'000'000;

class OwnConnectionSearch;

// A session's endpoint among the searched ones; given back by Release or on
// destruction. Used by one thread at a time.
class SearchTicket {
 public:
  SearchTicket() = default;
  ~SearchTicket() { Release(); }
  SearchTicket(const SearchTicket&) = delete;
  SearchTicket& operator=(const SearchTicket&) = delete;

  bool Named() const { return search_ != nullptr; }
  void Release();

 private:
  friend class OwnConnectionSearch;
  OwnConnectionSearch* search_ = nullptr;
  platform::TcpEndpoint endpoint_{};
};

class OwnConnectionSearch {
 public:
  // One read of the table for these endpoints (platform::ReadEstablishedTcpRows).
  using Reader = std::function<DWORD(const platform::TcpEndpointSet& wanted, std::vector<MIB_TCPROW_OWNER_PID>& rows)>;
  using Clock = std::function<std::uint64_t()>;
  // Lets the searching thread wait so many nanoseconds; false when its
  // session is being stopped, which ends the search.
  using Pause = std::function<bool(std::uint64_t)>;

  OwnConnectionSearch(Reader reader, Clock clock, DWORD processId)
      : reader_(std::move(reader)), clock_(std::move(clock)), processId_(processId) {}

  // The process's own search over its TCP table; never destroyed, since
  // sampling threads may search while the process exits.
  static OwnConnectionSearch& OfProcess();

  // The first established connection of this process toward the endpoint in
  // table order; false with the error code set (1168 when there is none),
  // or false with the code untouched when `pause` reported a stop.
  bool Find(std::uint32_t remoteAddr, std::uint16_t remotePort, SearchTicket& ticket, const Pause& pause,
            MIB_TCPROW_OWNER_PID& row, std::uint32_t* errorCode);

  std::uint64_t Reads() const;

 private:
  friend class SearchTicket;
  void Unname(const platform::TcpEndpoint& endpoint);

  const Reader reader_;
  const Clock clock_;
  const DWORD processId_;
  mutable std::mutex mutex_;
  std::condition_variable readDone_;
  std::unordered_map<platform::TcpEndpoint, std::uint32_t, platform::TcpEndpointHash> named_;
  bool reading_ = false;
  // The last read: when it began, what it covered, what it found.
  bool haveRead_ = false;
  std::uint64_t readAtNs_ = 0;
  DWORD readResult_ = 0;
  platform::TcpEndpointSet covered_;
  std::unordered_map<platform::TcpEndpoint, MIB_TCPROW_OWNER_PID, platform::TcpEndpointHash> found_;
  std::uint64_t reads_ = 0;
};

// Finds the first row of the sorted IPv4 TCP table that is an established
// connection of this process to remoteAddr (network byte order):remotePort
// (host byte order), through the process's shared search. False when there is
// none, with the error code set when errorCode is given (1168 for no match),
// or when `pause` reported a stop. Runs on the sampling thread.
bool FindOwnTcpRow(std::uint32_t remoteAddr, std::uint16_t remotePort, SearchTicket& ticket,
                   const OwnConnectionSearch::Pause& pause, MIB_TCPROW_OWNER_PID& row, std::uint32_t* errorCode);

// The MIB_TCPROW by which the statistics functions name a connection.
MIB_TCPROW ConnectionOf(const MIB_TCPROW_OWNER_PID& row);

// What a statistics read means: the latest round-trip sample when the read
// succeeded and every round-trip figure is measured, nothing otherwise.
ProbeResult ResultFromPathStats(ULONG result, const TCP_ESTATS_PATH_ROD_v0& rod);

// What an echo means: `replies` as IcmpSendEcho2 returned it, `lastError`
// its last-error code when it returned 0, `reply` the start of the buffer.
ProbeResult ResultFromEcho(DWORD replies, DWORD lastError, const ICMP_ECHO_REPLY& reply);

}  // namespace qhb
