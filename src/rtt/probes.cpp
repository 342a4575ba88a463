#include "rtt/probes.h"

#include <vector>

namespace qhb {

const unsigned char kEchoPayload[kEchoPayloadSize] = {'q', 'u', 'o', 'r', 'v', 'e', 'l', 'l', 'e', '-', 'r', 't', 't'};

bool MatchOwnTcpRow(const MIB_TCPTABLE_OWNER_PID& table, DWORD processId, std::uint32_t remoteAddr,
                    std::uint16_t remotePort, MIB_TCPROW_OWNER_PID& row) {
  const DWORD wantedPort = htons(remotePort);
  // The rows run on past the one the type declares.
  const MIB_TCPROW_OWNER_PID* rows = table.table;
  for (DWORD i = 0; i < table.dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& entry = rows[i];
    if (entry.dwOwningPid == processId && entry.dwState == MIB_TCP_STATE_ESTAB &&
        entry.dwRemoteAddr == remoteAddr && (entry.dwRemotePort & 0xFFFFu) == wantedPort) {
      row = entry;
      return true;
    }
  }
  return false;
}

bool FindOwnTcpRow(std::uint32_t remoteAddr, std::uint16_t remotePort, MIB_TCPROW_OWNER_PID& row,
                   std::uint32_t* errorCode) {
  auto fail = [errorCode](std::uint32_t code) {
    if (errorCode != nullptr) *errorCode = code;
    return false;
  };
  const DWORD processId = GetCurrentProcessId();
  DWORD size = 0;
  GetExtendedTcpTable(nullptr, &size, TRUE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  if (size == 0) return fail(GetLastError());
  // No second sizing when the table grew meanwhile: the caller searches again
  // later anyway.
  std::vector<unsigned char> buffer(size);
  auto* table = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  const DWORD result = GetExtendedTcpTable(table, &size, TRUE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  if (result != 0) return fail(result);
  if (!MatchOwnTcpRow(*table, processId, remoteAddr, remotePort, row)) return fail(ERROR_NOT_FOUND);
  return true;
}

MIB_TCPROW ConnectionOf(const MIB_TCPROW_OWNER_PID& row) {
  MIB_TCPROW connection{};
  connection.dwState = row.dwState;
  connection.dwLocalAddr = row.dwLocalAddr;
  connection.dwLocalPort = row.dwLocalPort;
  connection.dwRemoteAddr = row.dwRemoteAddr;
  connection.dwRemotePort = row.dwRemotePort;
  return connection;
}

ProbeResult ResultFromPathStats(ULONG result, const TCP_ESTATS_PATH_ROD_v0& rod) {
  ProbeResult probe;
  probe.source = SampleSource::Estats;
  if (result != 0) {
    probe.errorCode = result;
  } else if (rod.MaxRtt != 0 && rod.MinRtt != 0 && rod.SampleRtt != 0) {
    probe.rttMs = rod.SampleRtt;
  }
  // A successful read without every figure measured reports nothing.
  return probe;
}

ProbeResult ResultFromEcho(DWORD replies, DWORD lastError, const ICMP_ECHO_REPLY& reply) {
  ProbeResult probe;
  probe.source = SampleSource::Icmp;
  if (replies == 0) {
    probe.errorCode = lastError;
  } else if (reply.Status != IP_SUCCESS) {
    probe.errorCode = reply.Status;
  } else {
    probe.rttMs = reply.RoundTripTime;
  }
  return probe;
}

}  // namespace qhb
