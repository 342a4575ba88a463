// Reading a TCP table as a call wrote it: the rows its count claims must lie
// inside the size the call answered.
#include "platform/tcp_rows.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace qhb::platform;

constexpr TcpEndpoint kServer{0x0100007F, 0x5000};

// A table of `rows`, whose count says `count`, cut to `size` bytes (all of it
// when 0).
std::vector<unsigned char> Table(DWORD count, const std::vector<MIB_TCPROW_OWNER_PID>& rows, std::size_t size = 0) {
  std::vector<unsigned char> table(4 + rows.size() * sizeof(MIB_TCPROW_OWNER_PID));
  std::memcpy(table.data(), &count, sizeof(count));
  if (!rows.empty()) std::memcpy(table.data() + 4, rows.data(), rows.size() * sizeof(rows[0]));
  if (size != 0) table.resize(size);
  return table;
}

MIB_TCPROW_OWNER_PID Row(DWORD state, DWORD localPort) {
  return {state, 0x0100007F, localPort, kServer.addr, kServer.port, 77};
}

TEST(TcpTableRows, RowsAreCountedAgainstTheSizeTheCallAnswered) {
  const std::vector<MIB_TCPROW_OWNER_PID> two{Row(MIB_TCP_STATE_ESTAB, 1), Row(MIB_TCP_STATE_LISTEN, 2)};
  const struct {
    const char* what;
    std::vector<unsigned char> table;
    DWORD result;
    std::size_t taken;
  } cases[] = {
      {"count and rows agree", Table(2, two), ERROR_SUCCESS, 1},
      {"fewer counted than written", Table(1, two), ERROR_SUCCESS, 1},
      {"an empty table", Table(0, {}), ERROR_SUCCESS, 0},
      {"a count past the rows", Table(3, two), ERROR_INVALID_DATA, 0},
      {"the last row cut short", Table(2, two, 4 + 2 * sizeof(MIB_TCPROW_OWNER_PID) - 1), ERROR_INVALID_DATA, 0},
      {"a count of all bits set", Table(0xFFFFFFFFu, two), ERROR_INVALID_DATA, 0},
      {"less than a count", Table(0, {}, 3), ERROR_INVALID_DATA, 0},
  };
  const TcpEndpointSet wanted{kServer};
  for (const auto& c : cases) {
    std::vector<MIB_TCPROW_OWNER_PID> rows;
    EXPECT_EQ(TakeEstablishedTcpRows(c.table.data(), c.table.size(), wanted, rows), c.result) << c.what;
    EXPECT_EQ(rows.size(), c.taken) << c.what;
  }
}

}  // namespace
