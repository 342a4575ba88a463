// The socket-diagnostics filter for a list of remote endpoints: refused for
// more than one attribute holds, and otherwise a program that passes the
// kernel's audit of jumps and conditions and accepts a socket exactly when
// its remote endpoint is listed, as an interpreter of the bytecode runs it.
#include <cstring>
#include <utility>

#include <linux/inet_diag.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "fuzz_input.h"
#include "platform/posix/sock_diag.h"

namespace {

inet_diag_bc_op OpAt(const std::vector<unsigned char>& program, std::size_t at) {
  inet_diag_bc_op op;
  std::memcpy(&op, program.data() + at, sizeof(op));
  return op;
}

// The offsets reached from the start along the "yes" offsets: where a
// jump may land.
std::vector<bool> YesChain(const std::vector<unsigned char>& program) {
  std::vector<bool> reached(program.size() + 1, false);
  for (std::size_t at = 0; at <= program.size();) {
    reached[at] = true;
    if (at + sizeof(inet_diag_bc_op) > program.size()) break;
    const inet_diag_bc_op op = OpAt(program, at);
    if (op.yes < sizeof(op) || op.yes % 4 != 0) break;
    at += op.yes;
  }
  return reached;
}

// The kernel's audit, for the operations our programs use.
bool Audit(const std::vector<unsigned char>& program) {
  const std::vector<bool> landings = YesChain(program);
  std::size_t at = 0;
  while (at < program.size()) {
    const std::size_t left = program.size() - at;
    if (left < sizeof(inet_diag_bc_op)) return false;
    const inet_diag_bc_op op = OpAt(program, at);
    std::size_t minimum = sizeof(op);
    if (op.code == INET_DIAG_BC_D_COND) {
      inet_diag_hostcond host;
      if (left < sizeof(op) + sizeof(host) + 4) return false;
      std::memcpy(&host, program.data() + at + sizeof(op), sizeof(host));
      if (host.family != AF_INET || host.prefix_len > 32) return false;
      minimum += sizeof(host) + 4;
    } else if (op.code != INET_DIAG_BC_JMP) {
      return false;
    }
    for (const std::size_t jump : {std::size_t{op.yes}, std::size_t{op.no}}) {
      if (jump < minimum || jump > left + 4 || jump % 4 != 0) return false;
    }
    if (op.no < left && !landings[at + op.no]) return false;
    at += op.yes;
  }
  return at == program.size();
}

// Runs the program for a socket whose remote endpoint is (addr, port): true
// when it ends exactly at the program's end.
bool Accepts(const std::vector<unsigned char>& program, std::uint32_t addr, std::uint16_t port) {
  long left = static_cast<long>(program.size());
  std::size_t at = 0;
  while (left > 0) {
    const inet_diag_bc_op op = OpAt(program, at);
    bool yes = false;
    if (op.code == INET_DIAG_BC_D_COND) {
      inet_diag_hostcond host;
      std::uint32_t wanted = 0;
      std::memcpy(&host, program.data() + at + sizeof(op), sizeof(host));
      std::memcpy(&wanted, program.data() + at + sizeof(op) + sizeof(host), sizeof(wanted));
      yes = (host.port == -1 || host.port == port) && (host.prefix_len == 0 || wanted == addr);
    }
    const std::size_t jump = yes ? op.yes : op.no;
    left -= static_cast<long>(jump);
    at += jump;
  }
  return left == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qhb::fuzz::Input input(data, size);
  const std::size_t count = input.Take<std::uint16_t>() % 4096;
  // Endpoints drawn from a few addresses and ports, so that lists repeat
  // some and probes find some.
  std::uint32_t addrs[4];
  std::uint16_t ports[4];
  for (auto& addr : addrs) addr = input.Take<std::uint32_t>();
  for (auto& port : ports) port = input.Take<std::uint16_t>();
  std::uint32_t draw = input.Take<std::uint32_t>() | 1;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> endpoints;
  for (std::size_t i = 0; i < count; ++i) {
    draw ^= draw << 13;
    draw ^= draw >> 17;
    draw ^= draw << 5;
    endpoints.emplace_back(addrs[draw & 3], ports[(draw >> 2) & 3]);
  }
  const auto probeAddr = addrs[input.Take<std::uint8_t>() & 3] ^ (input.Take<std::uint8_t>() & 1);
  const auto probePort = ports[input.Take<std::uint8_t>() & 3];

  std::vector<unsigned char> program{0xEE};
  const bool built = qhb::platform::RemoteEndpointFilter(endpoints, program);
  QHB_FUZZ_CHECK(built == (count <= 3276));
  if (!built) {
    QHB_FUZZ_CHECK(program.size() == 1 && program[0] == 0xEE);
    return 0;
  }
  QHB_FUZZ_CHECK(RTA_LENGTH(program.size()) <= qhb::platform::kMaxFilterAttribute);
  QHB_FUZZ_CHECK(Audit(program));
  bool listed = false;
  for (const auto& endpoint : endpoints) listed |= endpoint.first == probeAddr && endpoint.second == probePort;
  QHB_FUZZ_CHECK(Accepts(program, probeAddr, probePort) == listed);
  return 0;
}
