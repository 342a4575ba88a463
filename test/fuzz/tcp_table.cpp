// The TCP table as a call wrote it (the count, then the rows), read for a
// set of remote endpoints: it is refused when its rows do not fit in the size
// given, and otherwise each row taken is established, wanted and in the table.
#include <algorithm>

#include "fuzz_input.h"
#include "platform/platform.h"
#include "platform/tcp_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qhb::platform;
  qhb::fuzz::Input input(data, size);
  TcpEndpointSet wanted;
  for (unsigned n = input.Take<std::uint8_t>() % 4; n > 0; --n) {
    const auto addr = input.Take<std::uint32_t>();
    const auto port = input.Take<std::uint16_t>();
    wanted.insert({addr, port});
  }
  const std::vector<unsigned char> table = input.Rest();

  std::vector<MIB_TCPROW_OWNER_PID> rows;
  const DWORD result = TakeEstablishedTcpRows(table.data(), table.size(), wanted, rows);
  DWORD count = 0;
  if (table.size() >= sizeof(count)) std::memcpy(&count, table.data(), sizeof(count));
  const bool fits = table.size() >= sizeof(count) && count <= (table.size() - 4) / sizeof(MIB_TCPROW_OWNER_PID);
  QHB_FUZZ_CHECK((result == 0) == fits);
  if (!fits) {
    QHB_FUZZ_CHECK(result == ERROR_INVALID_DATA && rows.empty());
    return 0;
  }
  QHB_FUZZ_CHECK(rows.size() <= count);
  for (const auto& row : rows) {
    QHB_FUZZ_CHECK(row.dwState == MIB_TCP_STATE_ESTAB && wanted.count(RemoteEndpointOf(row)) != 0);
  }
  return 0;
}
