// The two round-trip probes' use of the platform: the host's own TCP
// connection and its path statistics, and one ICMP echo. The members of
// RttSession that run them are thin; what a platform answer means is decided
// here, in functions the native tests call directly.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "rtt/sampler.h"

namespace qhb {

// The echo request's payload: "quorvelle-rtt" and zeros, 32 bytes.
constexpr std::uint16_t kEchoPayloadSize = 32;
extern const unsigned char kEchoPayload[kEchoPayloadSize];
// IcmpSendEcho2's documented rule for the reply buffer: one ICMP_ECHO_REPLY,
// the request data, 8 bytes more for an ICMP error and an IO_STATUS_BLOCK
// (96 bytes with 64-bit pointers, 76 with 32-bit ones).
constexpr DWORD kEchoReplyBufferSize =
    static_cast<DWORD>(sizeof(ICMP_ECHO_REPLY) + kEchoPayloadSize + 8 + sizeof(IO_STATUS_BLOCK));

// Finds the first row of the sorted IPv4 TCP table that is an established
// connection of this process to remoteAddr (network byte order):remotePort
// (host byte order). False when there is none, with the error code set when
// errorCode is given (1168 for no match). Runs on the sampling thread.
bool FindOwnTcpRow(std::uint32_t remoteAddr, std::uint16_t remotePort, MIB_TCPROW_OWNER_PID& row,
                   std::uint32_t* errorCode);

// The match rule of FindOwnTcpRow over a table already read.
bool MatchOwnTcpRow(const MIB_TCPTABLE_OWNER_PID& table, DWORD processId, std::uint32_t remoteAddr,
                    std::uint16_t remotePort, MIB_TCPROW_OWNER_PID& row);

// The MIB_TCPROW by which the statistics functions name a connection.
MIB_TCPROW ConnectionOf(const MIB_TCPROW_OWNER_PID& row);

// What a statistics read means: the latest round-trip sample when the read
// succeeded and every round-trip figure is measured, nothing otherwise.
ProbeResult ResultFromPathStats(ULONG result, const TCP_ESTATS_PATH_ROD_v0& rod);

// What an echo means: `replies` as IcmpSendEcho2 returned it, `lastError`
// its last-error code when it returned 0, `reply` the start of the buffer.
ProbeResult ResultFromEcho(DWORD replies, DWORD lastError, const ICMP_ECHO_REPLY& reply);

}  // namespace qhb
