// One read of the IPv4 TCP table for the connection searches of the round-trip
// probe: the established connections toward a set of remote endpoints, with
// their owners. Windows reads its whole table (into a buffer kept between
// reads, win/tcp_table.cpp); Linux asks the kernel for those connections only
// and looks for the owner of those alone (posix/tcp_table.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"

namespace qhb::platform {

// A remote endpoint as a TCP table row gives it: the address and the port's
// low 16 bits, both in network byte order.
struct TcpEndpoint {
  std::uint32_t addr = 0;
  std::uint32_t port = 0;
  bool operator==(const TcpEndpoint& other) const { return addr == other.addr && port == other.port; }
};

struct TcpEndpointHash {
  std::size_t operator()(const TcpEndpoint& endpoint) const noexcept {
    return std::hash<std::uint64_t>{}(std::uint64_t{endpoint.addr} << 16 ^ endpoint.port);
  }
};

using TcpEndpointSet = std::unordered_set<TcpEndpoint, TcpEndpointHash>;

inline TcpEndpoint RemoteEndpointOf(const MIB_TCPROW_OWNER_PID& row) {
  return {row.dwRemoteAddr, row.dwRemotePort & 0xFFFFu};
}

// Appends to `rows`, in table order, every established connection whose
// remote endpoint is in `wanted`, from the table a call wrote into the `size`
// bytes at `table` (`dwNumEntries`, then that many rows). A count of rows
// that do not fit in those bytes is refused with ERROR_INVALID_DATA, and
// nothing is appended.
inline DWORD TakeEstablishedTcpRows(const unsigned char* table, std::size_t size, const TcpEndpointSet& wanted,
                                    std::vector<MIB_TCPROW_OWNER_PID>& rows) {
  constexpr std::size_t kFirstRow = offsetof(MIB_TCPTABLE_OWNER_PID, table);
  DWORD count = 0;
  if (table == nullptr || size < kFirstRow) return ERROR_INVALID_DATA;
  std::memcpy(&count, table, sizeof(count));
  if (count > (size - kFirstRow) / sizeof(MIB_TCPROW_OWNER_PID)) return ERROR_INVALID_DATA;
  for (DWORD i = 0; i < count; ++i) {
    MIB_TCPROW_OWNER_PID row;
    std::memcpy(&row, table + kFirstRow + std::size_t{i} * sizeof(row), sizeof(row));
    if (row.dwState == MIB_TCP_STATE_ESTAB && wanted.count(RemoteEndpointOf(row)) != 0) rows.push_back(row);
  }
  return 0;
}

// Reads the table once and appends to `rows`, in the order of the sorted
// table, every established connection whose remote endpoint is in `wanted`,
// with its owner as the table names it. `buffer` is the caller's, kept from
// one read to the next. 0 or a Win32 code. One body per platform:
// posix/ and win/tcp_table.cpp.
DWORD ReadEstablishedTcpRows(const TcpEndpointSet& wanted, std::vector<unsigned char>& buffer,
                             std::vector<MIB_TCPROW_OWNER_PID>& rows);

}  // namespace qhb::platform
