// The TCP table read for the round-trip probe on Windows: the whole table,
// into a buffer kept between reads.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/tcp_rows.h"

namespace qhb::platform {

DWORD ReadEstablishedTcpRows(const TcpEndpointSet& wanted, std::vector<unsigned char>& buffer,
                             std::vector<MIB_TCPROW_OWNER_PID>& rows) {
  // One call while the buffer holds the table; only a table grown past it
  // is read again, at the size it asked for and a quarter more.
  for (int tries = 0; tries < 4; ++tries) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, TRUE, AF_INET,
                                             TCP_TABLE_OWNER_PID_ALL, 0);
    if (result == ERROR_INSUFFICIENT_BUFFER && size > buffer.size()) {
      buffer.assign(static_cast<std::size_t>(size) + size / 4, 0);
      continue;
    }
    if (result != 0) return result;
    // The rows it wrote lie within the buffer, and within the size it
    // answered where it answers one.
    return TakeEstablishedTcpRows(buffer.data(), std::min<std::size_t>(size, buffer.size()), wanted, rows);
  }
  return ERROR_INSUFFICIENT_BUFFER;
}

}  // namespace qhb::platform
