// The contracts of our POSIX implementation of the IP Helper and ICMP calls:
// the translations of Linux's figures, the TCP table and statistics over real
// loopback connections, and ICMP echo on the loopback and in private network
// namespaces (skipped where the machine does not allow making one).
#include "platform/platform.h"
#include "platform/posix/iphlpapi_map.h"
#include "platform/stop_wait.h"
#include "platform/tcp_rows.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "emulation.h"

namespace {

using namespace qhb::platform;

TEST(PosixIpHelperMap, MeasuredMicrosecondsRoundUpToWholeMillisecondsAndZeroStaysZero) {
  // Rounding up keeps a measured time from reading as 0, which stands for nothing measured. The
  // largest input guards against overflow: adding 999 to it in 32 bits would wrap to a tiny
  // number.
  const struct {
    std::uint32_t us;
    ULONG ms;
  } cases[] = {{0, 0}, {1, 1}, {40, 1}, {999, 1}, {1000, 1}, {1001, 2}, {2500, 3}, {0xFFFFFFFFu, 4294968}};
  for (const auto& c : cases) EXPECT_EQ(MillisecondsFromMicroseconds(c.us), c.ms) << c.us << " us";
}

TEST(PosixIpHelperMap, PathStatisticsTakeTheKernelsRoundTripFigures) {
  TCP_ESTATS_PATH_ROD_v0 rod;
  // A field that FillPathRod left unwritten would show this pattern instead of 0.
  std::memset(&rod, 0xAB, sizeof(rod));
  // In order: smoothed round trip, its variation, the minimum and the retransmission timeout, in
  // microseconds, then segment size and retransmissions. 45, 20 and 30 us round up to 1 ms, and
  // 201000 us is 201 ms.
  FillPathRod(LinuxTcpFigures{45, 20, 30, 201000, 65483, 2}, rod);  // a loopback connection
  EXPECT_EQ(rod.SampleRtt, 1u);
  EXPECT_EQ(rod.SmoothedRtt, 1u);
  EXPECT_EQ(rod.MinRtt, 1u);
  EXPECT_EQ(rod.MaxRtt, 1u);
  EXPECT_EQ(rod.RttVar, 1u);
  EXPECT_EQ(rod.CurRto, 201u);
  EXPECT_EQ(rod.CurMss, 65483u);
  EXPECT_EQ(rod.PktsRetrans, 2u);
  EXPECT_EQ(rod.FastRetran, 0u);  // no figure: 0, not what the buffer held
  EXPECT_EQ(rod.SpuriousRtoDetections, 0u);

  // 12400 us rounds up to 13 ms and 9100 us to 10; the largest round trip takes the greater of the
  // two.
  FillPathRod(LinuxTcpFigures{12400, 3000, 9100, 0, 0, 0}, rod);
  EXPECT_EQ(rod.SampleRtt, 13u);
  EXPECT_EQ(rod.MinRtt, 10u);
  EXPECT_EQ(rod.MaxRtt, 13u);

  // Nothing measured yet: the kernel's minimum is all bits set, its smoothed
  // round trip 0.
  FillPathRod(LinuxTcpFigures{0, 250000, 0xFFFFFFFFu, 1000000, 0, 0}, rod);
  EXPECT_EQ(rod.SampleRtt, 0u);
  // Plain rounding would turn the all-ones minimum into 4294968 ms.
  EXPECT_EQ(rod.MinRtt, 0u);
  EXPECT_EQ(rod.MaxRtt, 0u);
}

TEST(PosixIpHelperMap, LinuxTcpStatesTakeWindowsNumbers) {
  // The two systems number the same states differently: established is 1 on Linux and 5 on
  // Windows, listening 10 and 2. Linux has two numbers for a connection request being answered, 3
  // and 12, and both become 4.
  const struct {
    std::uint8_t linux;
    DWORD windows;
  } cases[] = {{1, 5}, {2, 3}, {3, 4}, {4, 6}, {5, 7}, {6, 11}, {7, 1}, {8, 8}, {9, 10}, {10, 2}, {11, 9}, {12, 4}};
  for (const auto& c : cases) EXPECT_EQ(MibTcpStateFromLinux(c.linux), c.windows) << int(c.linux);
}

TEST(PosixIpHelperMap, IcmpErrorsAndRefusedSendsTakeIpStatusCodes) {
  // Codes 10 and 13, which say that access is prohibited, share 11003 with host unreachable. An
  // unreachable code without a status, such as 99, becomes 11040.
  const struct {
    std::uint8_t type, code;
    ULONG status;
  } cases[] = {{3, 0, 11002},  {3, 1, 11003},  {3, 2, 11004}, {3, 3, 11005},  {3, 4, 11009},  {3, 10, 11003},
               {3, 13, 11003}, {3, 99, 11040}, {4, 0, 11016}, {11, 0, 11013}, {11, 1, 11014}, {12, 0, 11015}};
  for (const auto& c : cases) {
    EXPECT_EQ(IpStatusFromIcmpError(c.type, c.code), c.status) << int(c.type) << "/" << int(c.code);
  }
  EXPECT_EQ(IpStatusFromSendError(ENETUNREACH), 11002u);
  EXPECT_EQ(IpStatusFromSendError(EHOSTUNREACH), 11003u);
  EXPECT_EQ(IpStatusFromSendError(EMSGSIZE), 11009u);
  EXPECT_EQ(IpStatusFromSendError(ENOBUFS), 11006u);
  // An error that has no closer status becomes the general failure.
  EXPECT_EQ(IpStatusFromSendError(EPERM), 11050u);
}

TEST(PosixIpHelperMap, TablesSortByLocalThenRemoteEndpointAsNumbers) {
  // Rows hold addresses and ports in network byte order, so the comparison has to convert them
  // back. On a little-endian machine port 255 is stored as 65280 and 256 as 1, which would sort
  // them the wrong way round.
  auto row = [](std::uint32_t local, std::uint16_t localPort, std::uint32_t remote, std::uint16_t remotePort) {
    return MIB_TCPROW_OWNER_PID{5, htonl(local), htons(localPort), htonl(remote), htons(remotePort), 0};
  };
  EXPECT_TRUE(TcpRowLess(row(0x7F000001, 80, 0, 0), row(0x7F000002, 1, 0, 0)));
  EXPECT_TRUE(TcpRowLess(row(0x7F000001, 255, 0, 0), row(0x7F000001, 256, 0, 0)));  // not byte order
  EXPECT_TRUE(TcpRowLess(row(1, 1, 0x0A000001, 9000), row(1, 1, 0x0B000000, 1)));
  EXPECT_TRUE(TcpRowLess(row(1, 1, 2, 255), row(1, 1, 2, 256)));
  // Equal rows must not count as less than each other, or std::sort's ordering rules are broken.
  EXPECT_FALSE(TcpRowLess(row(1, 1, 2, 3), row(1, 1, 2, 3)));
}

// ---------------------------------------------------------------------------
// TCP over the loopback

constexpr std::uint32_t kLoopback = 0x7F000001;

// Answers in host byte order, the form that Connect, Find and Connection take.
std::uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Binds to port 0, so that the kernel picks a free port and tests running side by side do not
// collide; LocalPort then tells which. The caller closes the descriptor.
int Listener() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(kLoopback);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(listen(fd, 4), 0);
  return fd;
}

// Returns once the handshake is done. The kernel completes it from the listener's backlog, so
// nobody needs to have called accept yet.
int Connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(kLoopback);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

std::vector<MIB_TCPROW_OWNER_PID> ReadTable(TCP_TABLE_CLASS tableClass = TCP_TABLE_OWNER_PID_ALL) {
  // The first call has no buffer and serves to learn the size; the second reads the table.
  DWORD size = 0;
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, TRUE, AF_INET, tableClass, 0), ERROR_INSUFFICIENT_BUFFER);
  // Room for a few more rows: other processes' connections come and go.
  size += 64 * sizeof(MIB_TCPROW_OWNER_PID);
  std::vector<unsigned char> buffer(size);
  EXPECT_EQ(GetExtendedTcpTable(buffer.data(), &size, TRUE, AF_INET, tableClass, 0), ERROR_SUCCESS);
  // The count leads the table and the rows start at the offset of `table`. Both are copied out, as
  // the byte buffer holds no typed objects to refer to.
  DWORD count = 0;
  std::memcpy(&count, buffer.data(), sizeof(count));
  std::vector<MIB_TCPROW_OWNER_PID> rows(count);
  std::memcpy(rows.data(), buffer.data() + offsetof(MIB_TCPTABLE_OWNER_PID, table), count * sizeof(rows[0]));
  return rows;
}

// The remote address is not compared, so a listener, whose remote end is all zeros, can be found
// with remote port 0. The answer points into `rows` and is good for as long as that vector stays
// unchanged.
const MIB_TCPROW_OWNER_PID* Find(const std::vector<MIB_TCPROW_OWNER_PID>& rows, std::uint16_t localPort,
                                 std::uint16_t remotePort) {
  for (const auto& row : rows) {
    if (row.dwLocalAddr == htonl(kLoopback) && row.dwLocalPort == htons(localPort) &&
        row.dwRemotePort == htons(remotePort)) {
      return &row;
    }
  }
  return nullptr;
}

// Names a connection from its local side: with the ports swapped, it names the other end.
MIB_TCPROW Connection(std::uint16_t localPort, std::uint16_t remotePort) {
  return MIB_TCPROW{MIB_TCP_STATE_ESTAB, htonl(kLoopback), htons(localPort), htonl(kLoopback), htons(remotePort)};
}

// Windows wants collection turned on before the path statistics are read, so the tests do the
// same. The row is taken by value because the call wants a pointer it could write to.
ULONG Enable(MIB_TCPROW connection) {
  TCP_ESTATS_PATH_RW_v0 rw{TRUE};
  return SetPerTcpConnectionEStats(&connection, TcpConnectionEstatsPath, reinterpret_cast<PUCHAR>(&rw), 0, sizeof(rw),
                                   0);
}

// Asks for the dynamic record alone; the other two records are passed as null with size 0.
ULONG ReadPath(MIB_TCPROW connection, TCP_ESTATS_PATH_ROD_v0& rod) {
  return GetPerTcpConnectionEStats(&connection, TcpConnectionEstatsPath, nullptr, 0, 0, nullptr, 0, 0,
                                   reinterpret_cast<PUCHAR>(&rod), 0, sizeof(rod));
}

// Both ends of one connection in this process, which gives the table three rows: the listener, the
// client and the accepted end. The steps build on each other: the client needs the listener's
// port, and accept would block without a client.
struct LoopbackConnection {
  LoopbackConnection() {
    listener = Listener();
    serverPort = LocalPort(listener);
    client = Connect(serverPort);
    clientPort = LocalPort(client);
    accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // Closes what is not negative. A test that closes an end itself must set it to -1, or the
  // number, perhaps in use again by then, would be closed twice.
  ~LoopbackConnection() {
    for (int fd : {client, accepted, listener}) {
      if (fd >= 0) close(fd);
    }
  }
  int listener, client, accepted;
  std::uint16_t serverPort, clientPort;
};

TEST(PosixTcpTable, AConnectionSearchReadsOnlyTheEstablishedConnectionsToTheWantedEndpoints) {
  SKIP_WHERE_EMULATION_LACKS(EmulationLacksSockDiag);
  // Twenty servers, a connection to each, and one more listener nobody
  // connects to; searched for in a few endpoints (filtered by the kernel)
  // and in many (filtered here).
  std::vector<std::unique_ptr<LoopbackConnection>> connections;
  for (int i = 0; i < 20; ++i) connections.push_back(std::make_unique<LoopbackConnection>());
  const int idle = Listener();
  const std::uint16_t idlePort = LocalPort(idle);
  // With the idle listener added below, the searches are for 2, 4 and 21 endpoints.
  for (const std::size_t wantedCount : {std::size_t{1}, std::size_t{3}, std::size_t{20}}) {
    TcpEndpointSet wanted;
    for (std::size_t i = 0; i < wantedCount; ++i) {
      wanted.insert({htonl(kLoopback), htons(connections[i]->serverPort)});
    }
    // An endpoint that is listened on but has no connection must add no row, so the counts below
    // stay at wantedCount.
    wanted.insert({htonl(kLoopback), htons(idlePort)});
    std::vector<unsigned char> buffer;
    std::vector<MIB_TCPROW_OWNER_PID> rows;
    ASSERT_EQ(ReadEstablishedTcpRows(wanted, buffer, rows), ERROR_SUCCESS);
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), TcpRowLess));
    std::size_t ours = 0;
    for (const auto& row : rows) {
      EXPECT_EQ(row.dwState, DWORD{MIB_TCP_STATE_ESTAB});
      // It is the remote endpoint that has to be wanted. That leaves out the accepted ends, whose
      // remote port is a client's.
      EXPECT_EQ(wanted.count(RemoteEndpointOf(row)), 1u) << "remote port " << ntohs(row.dwRemotePort);
      ours += row.dwOwningPid == GetCurrentProcessId();
    }
    // Exactly the client side of each wanted connection (other processes
    // have none to these ports).
    EXPECT_EQ(rows.size(), wantedCount) << wantedCount << " endpoints";
    EXPECT_EQ(ours, wantedCount) << wantedCount << " endpoints";
  }
  // Nothing wanted gives no rows, not the whole table.
  TcpEndpointSet none;
  std::vector<unsigned char> buffer;
  std::vector<MIB_TCPROW_OWNER_PID> rows;
  EXPECT_EQ(ReadEstablishedTcpRows(none, buffer, rows), ERROR_SUCCESS);
  EXPECT_TRUE(rows.empty());
  close(idle);
}

// Runs `body` in a child process, which a watchdog ends after 20 s; answers
// its exit code, or -1 when it did not exit normally.
int RunInChild(const std::function<int()>& body) {
  // A child may change its namespace, its user and its settings, and all of that ends with it.
  const pid_t child = fork();
  if (child == 0) {
    // SIGALRM ends the child by default. That is no normal exit, so the caller gets -1.
    alarm(20);
    // Not exit(): the exit handlers and unwritten output copied from the test process must not run
    // or appear twice.
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PosixTcpTable, ListsThisProcesssConnectionsAsWindowsDoes) {
  SKIP_WHERE_EMULATION_LACKS(EmulationLacksSockDiag);
  LoopbackConnection connection;
  const std::vector<MIB_TCPROW_OWNER_PID> rows = ReadTable();
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), TcpRowLess));

  const auto* client = Find(rows, connection.clientPort, connection.serverPort);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->dwState, DWORD{MIB_TCP_STATE_ESTAB});
  EXPECT_EQ(client->dwRemoteAddr, htonl(kLoopback));
  EXPECT_EQ(client->dwOwningPid, GetCurrentProcessId());
  EXPECT_EQ(client->dwRemotePort >> 16, 0u);  // the port's network-order bytes in the low half
  // The other end of the same connection is a row of its own, with the ports swapped.
  const auto* accepted = Find(rows, connection.serverPort, connection.clientPort);
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->dwOwningPid, GetCurrentProcessId());
  // A listener has no remote end yet, so it is looked up with port 0.
  const auto* listening = Find(rows, connection.serverPort, 0);
  ASSERT_NE(listening, nullptr);
  EXPECT_EQ(listening->dwState, DWORD{MIB_TCP_STATE_LISTEN});
  EXPECT_EQ(listening->dwRemoteAddr, 0u);

  // The two narrower classes divide the table: what one of them lists here, the other must leave
  // out.
  const auto connections = ReadTable(TCP_TABLE_OWNER_PID_CONNECTIONS);
  EXPECT_NE(Find(connections, connection.clientPort, connection.serverPort), nullptr);
  EXPECT_EQ(Find(connections, connection.serverPort, 0), nullptr);
  const auto listeners = ReadTable(TCP_TABLE_OWNER_PID_LISTENER);
  EXPECT_EQ(Find(listeners, connection.clientPort, connection.serverPort), nullptr);
  EXPECT_NE(Find(listeners, connection.serverPort, 0), nullptr);
}

TEST(PosixTcpTable, SizesAndRefusesAsWindowsDoes) {
  SKIP_WHERE_EMULATION_LACKS(EmulationLacksSockDiag);
  LoopbackConnection connection;
  DWORD size = 0;
  ASSERT_EQ(GetExtendedTcpTable(nullptr, &size, TRUE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0), ERROR_INSUFFICIENT_BUFFER);
  // The listener and both ends of the connection make three rows. Other processes may add more, so
  // this is a lower bound.
  EXPECT_GE(size, offsetof(MIB_TCPTABLE_OWNER_PID, table) + 3 * sizeof(MIB_TCPROW_OWNER_PID));
  // Sixteen bytes cannot hold a single row of six DWORDs. The size needed must still come back, as
  // it does with no buffer at all.
  std::vector<unsigned char> small(16);
  DWORD smallSize = 16;
  EXPECT_EQ(GetExtendedTcpTable(small.data(), &smallSize, TRUE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GE(smallSize, offsetof(MIB_TCPTABLE_OWNER_PID, table) + 3 * sizeof(MIB_TCPROW_OWNER_PID));

  // With a size of 0, a valid request would answer ERROR_INSUFFICIENT_BUFFER, so the codes below
  // show that the arguments are judged first. A missing size or a nonzero reserved value is a bad
  // parameter; a family or table class not served is unsupported.
  DWORD any = 0;
  EXPECT_EQ(GetExtendedTcpTable(nullptr, nullptr, TRUE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &any, TRUE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &any, TRUE, AF_INET6, TCP_TABLE_OWNER_PID_ALL, 0), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &any, TRUE, AF_INET, TCP_TABLE_BASIC_ALL, 0), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &any, TRUE, AF_INET, TCP_TABLE_OWNER_MODULE_ALL, 0), ERROR_NOT_SUPPORTED);
}

TEST(PosixTcpStats, OwnConnectionReadsItsMeasuredRoundTripUntilItCloses) {
  SKIP_WHERE_EMULATION_LACKS(EmulationLacksSockDiag);
  LoopbackConnection connection;
  const MIB_TCPROW row = Connection(connection.clientPort, connection.serverPort);
  ASSERT_EQ(Enable(row), ERROR_SUCCESS);

  TCP_ESTATS_PATH_ROD_v0 rod{};
  ASSERT_EQ(ReadPath(row, rod), ERROR_SUCCESS);
  // The handshake measured a round trip of some microseconds: at least 1 ms.
  EXPECT_GE(rod.SampleRtt, 1u);
  EXPECT_GE(rod.MinRtt, 1u);
  // The largest round trip must not be below either of the other two, whatever was measured.
  EXPECT_GE(rod.MaxRtt, std::max(rod.SampleRtt, rod.MinRtt));

  MIB_TCPROW named = row;
  // Starts as FALSE, so the TRUE checked below has to come from the call.
  TCP_ESTATS_PATH_RW_v0 rw{FALSE};
  EXPECT_EQ(GetPerTcpConnectionEStats(&named, TcpConnectionEstatsPath, reinterpret_cast<PUCHAR>(&rw), 0, sizeof(rw),
                                      nullptr, 0, 0, nullptr, 0, 0),
            ERROR_SUCCESS);
  EXPECT_EQ(rw.EnableCollection, TRUE);

  close(connection.client);
  // Keeps the destructor from closing the number a second time.
  connection.client = -1;
  // The kernel may still hold the closed connection in one of its ending states, but no socket of
  // this process belongs to it, so it is not found.
  EXPECT_EQ(ReadPath(row, rod), ERROR_NOT_FOUND);
  EXPECT_EQ(Enable(row), ERROR_NOT_FOUND);
  // The other end is still this process's.
  EXPECT_EQ(Enable(Connection(connection.serverPort, connection.clientPort)), ERROR_SUCCESS);
}

TEST(PosixTcpStats, RefusesRecordsThePathStatisticsDoNotHave) {
  LoopbackConnection connection;
  MIB_TCPROW row = Connection(connection.clientPort, connection.serverPort);
  TCP_ESTATS_PATH_RW_v0 rw{TRUE};
  auto* rwBytes = reinterpret_cast<PUCHAR>(&rw);
  // One argument is wrong in each call: a size of 0, version 1, an offset of 1, no record, no row.
  // These are bad parameters, while statistics of another kind are answered as not supported.
  EXPECT_EQ(SetPerTcpConnectionEStats(&row, TcpConnectionEstatsPath, rwBytes, 0, 0, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetPerTcpConnectionEStats(&row, TcpConnectionEstatsPath, rwBytes, 1, sizeof(rw), 0),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetPerTcpConnectionEStats(&row, TcpConnectionEstatsPath, rwBytes, 0, sizeof(rw), 1),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetPerTcpConnectionEStats(&row, TcpConnectionEstatsPath, nullptr, 0, sizeof(rw), 0),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetPerTcpConnectionEStats(nullptr, TcpConnectionEstatsPath, rwBytes, 0, sizeof(rw), 0),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetPerTcpConnectionEStats(&row, TcpConnectionEstatsData, rwBytes, 0, sizeof(rw), 0), ERROR_NOT_SUPPORTED);

  TCP_ESTATS_PATH_ROD_v0 rod{};
  auto* rodBytes = reinterpret_cast<PUCHAR>(&rod);
  unsigned char ros[16];
  // One byte too few is refused; the record is not filled in part.
  EXPECT_EQ(GetPerTcpConnectionEStats(&row, TcpConnectionEstatsPath, nullptr, 0, 0, nullptr, 0, 0, rodBytes, 0,
                                      sizeof(rod) - 1),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(
      GetPerTcpConnectionEStats(&row, TcpConnectionEstatsPath, nullptr, 0, 0, nullptr, 0, 0, rodBytes, 1, sizeof(rod)),
      ERROR_INVALID_PARAMETER);
  // The path statistics have no static record, so asking for one is refused even though the
  // dynamic buffer beside it fits.
  EXPECT_EQ(GetPerTcpConnectionEStats(&row, TcpConnectionEstatsPath, nullptr, 0, 0, ros, 0, sizeof(ros), rodBytes, 0,
                                      sizeof(rod)),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetPerTcpConnectionEStats(&row, TcpConnectionEstatsSndCong, nullptr, 0, 0, nullptr, 0, 0, rodBytes, 0,
                                      sizeof(rod)),
            ERROR_NOT_SUPPORTED);
}

TEST(PosixTcpStats, AnotherProcesssConnectionHasNoOwnerAndNoStatistics) {
  SKIP_WHERE_EMULATION_LACKS(EmulationLacksSockDiag);
  const int listener = Listener();
  const std::uint16_t serverPort = LocalPort(listener);
  // `ready` brings the child's port to the parent; `release` keeps the child, and with it the
  // connection, alive until the parent has read the table.
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);
    close(ready[0]);
    close(release[1]);
    const int fd = Connect(serverPort);
    const std::uint16_t port = LocalPort(fd);
    (void)!write(ready[1], &port, sizeof(port));
    char byte;
    (void)!read(release[0], &byte, 1);  // until the parent closes its end
    _exit(0);
  }
  // With the parent's own write end closed, a child that dies early ends the read below with 0
  // bytes instead of leaving it blocked.
  close(ready[1]);
  close(release[0]);
  std::uint16_t childPort = 0;
  ASSERT_EQ(read(ready[0], &childPort, sizeof(childPort)), static_cast<ssize_t>(sizeof(childPort)));
  // Accepted after the fork, so the child has no copy of this descriptor and the row belongs to
  // the parent alone.
  const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);

  const auto rows = ReadTable();
  const auto* theirs = Find(rows, childPort, serverPort);
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(theirs->dwState, DWORD{MIB_TCP_STATE_ESTAB});
  // Connections of other processes are listed too, but with 0 in place of the owner.
  EXPECT_EQ(theirs->dwOwningPid, 0u);
  const auto* ours = Find(rows, serverPort, childPort);
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(ours->dwOwningPid, GetCurrentProcessId());

  const MIB_TCPROW row = Connection(childPort, serverPort);
  TCP_ESTATS_PATH_ROD_v0 rod{};
  // The same answer as for a closed connection: statistics are kept to the sockets of this
  // process.
  EXPECT_EQ(Enable(row), ERROR_NOT_FOUND);
  EXPECT_EQ(ReadPath(row, rod), ERROR_NOT_FOUND);

  // Ends the child's read and so lets it exit. Waiting for it first would last until its alarm.
  close(release[1]);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  close(accepted);
  close(listener);
}

// ---------------------------------------------------------------------------
// ICMP echo

const unsigned char kPayload[32] = {'e', 'c', 'h', 'o', '-', 't', 'e', 's', 't'};
// The least that is accepted for 32 bytes of data in a 64-bit build: 40 for the reply record, the
// 32, 8 for an ICMP error and 16 for an I/O status block.
constexpr std::uint32_t kReplySize = 96;

// Copies of what the reply buffer held. The buffer is gone when SendEcho returns, so reply.Data no
// longer points anywhere and `data` is the one to read.
struct Echo {
  DWORD replies = 0;
  DWORD lastError = 0;
  ICMP_ECHO_REPLY reply{};
  std::vector<unsigned char> data;
  bool dataInBuffer = false;
};

Echo SendEcho(HANDLE handle, std::uint32_t to, DWORD timeoutMs, const unsigned char* payload = kPayload) {
  alignas(ICMP_ECHO_REPLY) unsigned char buffer[kReplySize] = {};
  Echo echo;
  echo.replies = IcmpSendEcho2(handle, nullptr, nullptr, nullptr, to, const_cast<unsigned char*>(payload), 32, nullptr,
                               buffer, sizeof(buffer), timeoutMs);
  // Read at once, before another call can change it, and kept at 0 on success, where the last
  // error means nothing.
  echo.lastError = echo.replies == 0 ? GetLastError() : 0;
  std::memcpy(&echo.reply, buffer, sizeof(echo.reply));
  if (echo.replies != 0 && echo.reply.Data != nullptr) {
    const auto* data = static_cast<const unsigned char*>(echo.reply.Data);
    // The data must lie right behind the single reply record. It is copied just when it does, so a
    // wrong pointer fails the test instead of being followed.
    echo.dataInBuffer = data == buffer + sizeof(ICMP_ECHO_REPLY);
    if (echo.dataInBuffer) echo.data.assign(data, data + echo.reply.DataSize);
  }
  return echo;
}

// Whether this user may have an ICMP socket at all: an ICMP datagram socket
// is for the groups of net.ipv4.ping_group_range, a raw one for CAP_NET_RAW.
bool IcmpSocketAllowed() {
  // Tries it out, as the answer depends on groups, capabilities and the network namespace
  // together.
  HANDLE handle = IcmpCreateFile();
  if (handle == INVALID_HANDLE_VALUE) return false;
  IcmpCloseHandle(handle);
  return true;
}
// A macro and not a function, because GTEST_SKIP returns from whatever function it stands in, and
// that has to be the test.
#define SKIP_WITHOUT_ICMP_SOCKET()                                                         \
  SKIP_WHERE_EMULATION_LACKS(EmulationLacksReceiveStamps);                                 \
  if (!IcmpSocketAllowed())                                                                \
  GTEST_SKIP() << "needs an ICMP socket, which net.ipv4.ping_group_range and the missing " \
                  "CAP_NET_RAW deny this user"

// The handle's value is the descriptor number itself, so the kernel can be asked which kind of
// socket the layer chose. A failed call leaves 0, which is neither SOCK_DGRAM nor SOCK_RAW.
int SocketType(HANDLE handle) {
  int type = 0;
  socklen_t length = sizeof(type);
  getsockopt(static_cast<int>(reinterpret_cast<std::uintptr_t>(handle)), SOL_SOCKET, SO_TYPE, &type, &length);
  return type;
}

TEST(PosixIcmpEcho, LoopbackAnswersWithTheRequestsPayload) {
  SKIP_WITHOUT_ICMP_SOCKET();
  HANDLE handle = IcmpCreateFile();
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << "win32=" << GetLastError();
  const Echo echo = SendEcho(handle, htonl(kLoopback), 2000);
  ASSERT_EQ(echo.replies, 1u) << "win32=" << echo.lastError;
  EXPECT_EQ(echo.reply.Status, IP_SUCCESS);
  EXPECT_EQ(echo.reply.Address, htonl(kLoopback));
  EXPECT_LT(echo.reply.RoundTripTime, 2000u);
  EXPECT_TRUE(echo.dataInBuffer);
  EXPECT_EQ(echo.data, std::vector<unsigned char>(kPayload, kPayload + 32));
  EXPECT_TRUE(IcmpCloseHandle(handle));
}

TEST(PosixIcmpEcho, RefusesWhatItDoesNotServe) {
  SKIP_WITHOUT_ICMP_SOCKET();
  HANDLE handle = IcmpCreateFile();
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  alignas(ICMP_ECHO_REPLY) unsigned char buffer[kReplySize];
  auto* payload = const_cast<unsigned char*>(kPayload);
  IP_OPTION_INFORMATION options{64, 0, 0, 0, nullptr};
  const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Each row spoils one argument of a request that would otherwise be served. The sizes 79 and 95
  // are one byte short of the 80 and 96 that the reply, its data, an error and the status block
  // add up to. The event is a valid handle but not one for ICMP.
  const struct {
    HANDLE handle;
    HANDLE event;
    PIP_OPTION_INFORMATION options;
    void* reply;
    DWORD replySize;
    DWORD error;
  } cases[] = {
      {handle, nullptr, nullptr, buffer, 79, ERROR_INSUFFICIENT_BUFFER},  // no room for an error's 8 bytes
      {handle, nullptr, nullptr, buffer, 95, ERROR_INSUFFICIENT_BUFFER},  // none for the status block
      {handle, nullptr, nullptr, nullptr, kReplySize, ERROR_INVALID_PARAMETER},
      {handle, event, nullptr, buffer, kReplySize, ERROR_NOT_SUPPORTED},
      {handle, nullptr, &options, buffer, kReplySize, ERROR_NOT_SUPPORTED},
      {event, nullptr, nullptr, buffer, kReplySize, ERROR_INVALID_HANDLE},
      {INVALID_HANDLE_VALUE, nullptr, nullptr, buffer, kReplySize, ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    // Reset for each row, so that the code left by the row before cannot pass for this one's.
    SetLastError(0);
    EXPECT_EQ(IcmpSendEcho2(c.handle, c.event, nullptr, nullptr, htonl(kLoopback), payload, 32, c.options, c.reply,
                            c.replySize, 100),
              0u);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_FALSE(IcmpCloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(IcmpCloseHandle(handle));
  CloseHandle(event);
}

TEST(PosixIcmpEcho, ConcurrentRequestsEachTakeTheirOwnReply) {
  SKIP_WITHOUT_ICMP_SOCKET();
  // Two handles of one process see each other's replies on a raw socket:
  // only the sequence number tells them apart.
  auto run = [](unsigned char mark, int* matched) {
    // Handle and mark are the thread's own, so a reply given to the wrong thread carries the
    // other's bytes and is not counted. The two counters are separate and read after the joins, so
    // they need no lock.
    HANDLE handle = IcmpCreateFile();
    unsigned char payload[32] = {};
    std::memset(payload, mark, sizeof(payload));
    for (int i = 0; i < 25; ++i) {
      const Echo echo = SendEcho(handle, htonl(kLoopback), 2000, payload);
      *matched += echo.replies == 1 && echo.data == std::vector<unsigned char>(payload, payload + 32);
    }
    IcmpCloseHandle(handle);
  };
  int first = 0;
  int second = 0;
  std::thread a(run, 0x11, &first);
  std::thread b(run, 0x22, &second);
  a.join();
  b.join();
  EXPECT_EQ(first, 25);
  EXPECT_EQ(second, 25);
}

// ---------------------------------------------------------------------------
// In private network namespaces

bool WriteFile(const char* path, const char* text) {
  // Opened without O_CREAT, so a setting the kernel does not have is a failure and not a new file.
  // The text goes in one write, and a partial one counts as failed.
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
  close(fd);
  return ok;
}

bool LoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A new network namespace starts with its loopback down. The flags are read first so that IFF_UP
  // is added to those already set; the socket merely gives the ioctl calls something to act on.
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return ok;
}

// Differs from 0 for success and from CHILD_CHECK's 1, so the parent can tell a machine without
// the rights from a failed check.
constexpr int kCannotIsolate = 77;

enum class Loopback { kUp, kDown };

// Runs `body` in a child process (RunInChild) in a network namespace of its
// own, with its loopback up unless asked otherwise, and fails the test
// unless the child exits 0; skips it where no namespace can be made.
void RunIsolated(Loopback loopback, const std::function<int()>& body) {
  const int status = RunInChild([&] {
    // Done in the child, so the test process keeps its own namespace and the settings that the
    // body writes vanish with the child's.
    if (unshare(CLONE_NEWNET) != 0 || (loopback == Loopback::kUp && !LoopbackUp())) return kCannotIsolate;
    return body();
  });
  // GTEST_SKIP returns from this helper, not from the test that called it, so a test should have
  // RunIsolated as its last step.
  if (status == kCannotIsolate) GTEST_SKIP() << "cannot make a private network namespace here";
  EXPECT_EQ(status, 0);
}

void RunIsolated(const std::function<int()>& body) { RunIsolated(Loopback::kUp, body); }

// "1 0" lets no group have ICMP datagram sockets, so the layer takes a raw one.
bool AllowDatagramSockets(bool allow) {
  // The range belongs to the network namespace, so this is for a child that has one of its own;
  // elsewhere it would change the setting for the machine's other users.
  return WriteFile("/proc/sys/net/ipv4/ping_group_range", allow ? "0 2147483647" : "1 0");
}

// For functions that answer an int, run in a child: a gtest failure recorded there would be lost
// with the process, so the failed condition goes to stderr and the 1 becomes the exit code.
#define CHILD_CHECK(condition)                                             \
  do {                                                                     \
    if (!(condition)) {                                                    \
      std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      return 1;                                                            \
    }                                                                      \
  } while (0)

TEST(PosixIcmpEcho, UnansweredRequestTimesOutWithIpReqTimedOutForBothSocketKinds) {
  SKIP_WHERE_EMULATION_LACKS(EmulationLacksReceiveStamps);
  RunIsolated([] {
    // Requests still go out and arrive, but the kernel sends no reply.
    CHILD_CHECK(WriteFile("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"));
    for (const bool datagram : {false, true}) {
      CHILD_CHECK(AllowDatagramSockets(datagram));
      HANDLE handle = IcmpCreateFile();
      CHILD_CHECK(handle != INVALID_HANDLE_VALUE);
      // Makes sure that the setting led to the kind of socket meant, or both rounds might test the
      // same one.
      CHILD_CHECK(SocketType(handle) == (datagram ? SOCK_DGRAM : SOCK_RAW));
      const auto start = std::chrono::steady_clock::now();
      const Echo unanswered = SendEcho(handle, htonl(kLoopback), 100);
      CHILD_CHECK(unanswered.replies == 0);
      CHILD_CHECK(unanswered.lastError == IP_REQ_TIMED_OUT);
      // A timeout may come late on a loaded machine, but not early.
      CHILD_CHECK(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(100));
      // The same handle has to work again after a timeout, so the kernel answers one request
      // before the setting goes back for the next round.
      CHILD_CHECK(WriteFile("/proc/sys/net/ipv4/icmp_echo_ignore_all", "0"));
      const Echo answered = SendEcho(handle, htonl(kLoopback), 2000);
      CHILD_CHECK(answered.replies == 1 && answered.reply.Status == IP_SUCCESS);
      CHILD_CHECK(answered.data == std::vector<unsigned char>(kPayload, kPayload + 32));
      CHILD_CHECK(WriteFile("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"));
      CHILD_CHECK(IcmpCloseHandle(handle));
    }
    return 0;
  });
}

TEST(PosixIcmpEcho, WithoutAnyIcmpSocketCreationFailsWithAccessDenied) {
  // The loopback may stay down, since no packet is sent here.
  RunIsolated(Loopback::kDown, [] {
    CHILD_CHECK(AllowDatagramSockets(false));
    // Drop the right to raw sockets, as an ordinary user has none.
    CHILD_CHECK(setgid(65534) == 0 && setuid(65534) == 0);
    CHILD_CHECK(IcmpCreateFile() == INVALID_HANDLE_VALUE);
    CHILD_CHECK(GetLastError() == ERROR_ACCESS_DENIED);
    return 0;
  });
}

// An echo message as a raw ICMP socket sends it (the kernel adds the IP
// header), with a payload of 32 bytes of `mark`.
std::vector<unsigned char> EchoMessage(std::uint8_t type, std::uint16_t id, std::uint16_t sequence,
                                       unsigned char mark) {
  // The kernel does not fill in the ICMP checksum of a raw socket's message, so the whole message
  // is built here.
  std::vector<unsigned char> message(8 + 32, mark);
  message[0] = type;
  message[1] = 0;
  // The checksum is computed over the message with its own field at zero.
  message[2] = message[3] = 0;
  message[4] = static_cast<unsigned char>(id >> 8);
  message[5] = static_cast<unsigned char>(id);
  message[6] = static_cast<unsigned char>(sequence >> 8);
  message[7] = static_cast<unsigned char>(sequence);
  // The Internet checksum: 16-bit words, high byte first, are added up, carries are folded back
  // in, and the complement is stored. A sum of 0x1FFFE folds to 0xFFFF, whose complement is 0. The
  // loop reads bytes in pairs, so the length, 40 here, must be even.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < message.size(); i += 2)
    sum += static_cast<std::uint32_t>(message[i] << 8 | message[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  message[2] = static_cast<unsigned char>(~sum >> 8);
  message[3] = static_cast<unsigned char>(~sum);
  return message;
}

// The socket a handle's descriptor refers to.
ino_t SocketOf(HANDLE handle) {
  // The inode number stands for the socket, not for the descriptor, so two descriptors of one
  // socket give the same answer.
  struct stat st {};
  fstat(static_cast<int>(reinterpret_cast<std::uintptr_t>(handle)), &st);
  return st.st_ino;
}

// The threads of this process.
int Threads() {
  // Each thread has an entry named by its number; the entries "." and ".." are passed over.
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* task = readdir(tasks)) count += task->d_name[0] != '.';
  closedir(tasks);
  return count;
}

TEST(PosixIcmpEcho, RawHandlesShareOneSocketWhileAnyIsOpenAndNoThreadOfTheirOwn) {
  SKIP_WHERE_EMULATION_LACKS(EmulationLacksReceiveStamps);
  RunIsolated([] {
    CHILD_CHECK(AllowDatagramSockets(false));
    // Taken before there is a handle, so a thread the layer kept for reading would show as a
    // difference.
    const int threads = Threads();
    // No socket has inode 0, so the first round passes the comparison with the round before.
    ino_t previous = 0;
    for (int round = 0; round < 2; ++round) {
      HANDLE a = IcmpCreateFile();
      HANDLE b = IcmpCreateFile();
      CHILD_CHECK(a != INVALID_HANDLE_VALUE && b != INVALID_HANDLE_VALUE && a != b);
      CHILD_CHECK(SocketType(a) == SOCK_RAW && SocketOf(a) == SocketOf(b));
      // The last close of the round before closed its socket.
      CHILD_CHECK(SocketOf(a) != previous);
      previous = SocketOf(a);
      CHILD_CHECK(SendEcho(a, htonl(kLoopback), 2000).replies == 1);
      CHILD_CHECK(IcmpCloseHandle(a));
      // The socket must outlast a's close, as b still uses it.
      CHILD_CHECK(SendEcho(b, htonl(kLoopback), 2000).replies == 1);
      CHILD_CHECK(Threads() == threads);
      CHILD_CHECK(IcmpCloseHandle(b));
    }
    return 0;
  });
}

// A plain raw socket that sees every echo request of the namespace, and
// sends replies nobody asked for.
class EchoSniffer {
 public:
  // A raw ICMP socket gets its own copy of what the namespace receives, so reading here takes
  // nothing from the handles under test. It must be open before a request is sent in order to see
  // it.
  EchoSniffer() : fd_(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)) {}
  ~EchoSniffer() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The numbers of the next request seen within `timeoutMs`, or of the
  // last one queued when `timeoutMs` is 0.
  bool Request(std::uint16_t& id, std::uint16_t& sequence, int timeoutMs = 0) {
    // With a time limit, the loop stops at the first request and leaves later ones queued. With 0
    // it empties the queue, and the last request's numbers remain in `id` and `sequence`. Replies
    // arrive here as well and are skipped.
    unsigned char packet[256];
    bool found = false;
    for (;;) {
      pollfd readable{fd_, POLLIN, 0};
      // The limit runs anew after each skipped packet, so it bounds the gap between packets and
      // not the whole wait.
      if (!found && timeoutMs > 0 && poll(&readable, 1, timeoutMs) != 1) return false;
      const ssize_t n = recv(fd_, packet, sizeof(packet), MSG_DONTWAIT);
      // 28 bytes are an IP header of 20 and an ICMP header of 8. The -1 of an empty queue ends the
      // loop here too, which is how a drain finishes.
      if (n < 28) return found;
      // The low half of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20.
      const std::size_t ip = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
      if (packet[ip] != 8) continue;
      id = static_cast<std::uint16_t>(packet[ip + 4] << 8 | packet[ip + 5]);
      sequence = static_cast<std::uint16_t>(packet[ip + 6] << 8 | packet[ip + 7]);
      found = true;
      if (timeoutMs > 0) return true;
    }
  }
  bool Reply(std::uint16_t id, std::uint16_t sequence, unsigned char mark) {
    // Type 0 is an echo reply. The kernel hands it to raw sockets without looking for a matching
    // request, so telling it from a real answer is left to the layer.
    const auto message = EchoMessage(0, id, sequence, mark);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    return sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(message.size());
  }

 private:
  int fd_;
};

TEST(PosixIcmpEcho, RawHandlesTakeOnlyTheirOwnRepliesAndNeverOneSentBeforeTheRequest) {
  SKIP_WHERE_EMULATION_LACKS(EmulationLacksReceiveStamps);
  RunIsolated([] {
    CHILD_CHECK(AllowDatagramSockets(false));
    // It tells each handle's identifier and numbers.
    EchoSniffer sniffer;
    CHILD_CHECK(sniffer.ok());
    const std::vector<unsigned char> ownPayload(kPayload, kPayload + 32);

    HANDLE a = IcmpCreateFile();
    HANDLE b = IcmpCreateFile();
    CHILD_CHECK(a != INVALID_HANDLE_VALUE && b != INVALID_HANDLE_VALUE);
    std::uint16_t idA = 0, seqA = 0, idB = 0, seqB = 0;
    // The numbers are read off after each echo, since Request without a limit keeps those of the
    // last one queued; two echoes in a row would lose the first.
    CHILD_CHECK(SendEcho(b, htonl(kLoopback), 2000).replies == 1);
    CHILD_CHECK(sniffer.Request(idB, seqB));
    CHILD_CHECK(SendEcho(a, htonl(kLoopback), 2000).replies == 1);
    CHILD_CHECK(sniffer.Request(idA, seqA));
    CHILD_CHECK(idA != idB);

    // Replies to a's next request and to b's next, there before either
    // request: not taken.
    CHILD_CHECK(sniffer.Reply(idA, static_cast<std::uint16_t>(seqA + 1), 0xEE));
    CHILD_CHECK(sniffer.Reply(idB, static_cast<std::uint16_t>(seqB + 1), 0xEE));
    const Echo fresh = SendEcho(a, htonl(kLoopback), 2000);
    CHILD_CHECK(fresh.replies == 1 && fresh.data == ownPayload);
    const Echo other = SendEcho(b, htonl(kLoopback), 2000);
    CHILD_CHECK(other.replies == 1 && other.data == ownPayload);

    // While a waits for an answer that never comes, b's replies, its own
    // identifier's with other numbers, and replies for a closed handle come:
    // none ends a's wait.
    HANDLE closed = IcmpCreateFile();
    CHILD_CHECK(SendEcho(closed, htonl(kLoopback), 2000).replies == 1);
    std::uint16_t idClosed = 0, seqClosed = 0;
    CHILD_CHECK(sniffer.Request(idClosed, seqClosed));
    CHILD_CHECK(IcmpCloseHandle(closed));
    // From here on the kernel answers nothing, so whatever reaches a was sent by the sniffer.
    CHILD_CHECK(WriteFile("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"));
    std::thread replies([&] {
      // Lets a's request go out first, so that the replies fall into its wait of 300 ms.
      usleep(50000);
      for (int i = 0; i < 20; ++i) {
        sniffer.Reply(idB, static_cast<std::uint16_t>(seqB + 2 + i), 0xCC);
        // a is waiting with seqA + 2, so replies from seqA + 100 on have its identifier but not
        // its number.
        sniffer.Reply(idA, static_cast<std::uint16_t>(seqA + 100 + i), 0xCC);
        sniffer.Reply(idClosed, static_cast<std::uint16_t>(seqClosed + 1 + i), 0xCC);
      }
    });
    const Echo unanswered = SendEcho(a, htonl(kLoopback), 300);
    replies.join();
    CHILD_CHECK(unanswered.replies == 0 && unanswered.lastError == IP_REQ_TIMED_OUT);
    CHILD_CHECK(WriteFile("/proc/sys/net/ipv4/icmp_echo_ignore_all", "0"));
    // The stray replies must leave nothing behind that spoils the handle's next request.
    const Echo after = SendEcho(a, htonl(kLoopback), 2000);
    CHILD_CHECK(after.replies == 1 && after.data == ownPayload);
    CHILD_CHECK(IcmpCloseHandle(a) && IcmpCloseHandle(b));
    return 0;
  });
}

TEST(PosixIcmpEcho, TheRequestThatReadsPassesItsTurnWhenItsTimeIsUpOrItsAnswerCame) {
  SKIP_WHERE_EMULATION_LACKS(EmulationLacksReceiveStamps);
  RunIsolated([] {
    CHILD_CHECK(AllowDatagramSockets(false));
    CHILD_CHECK(WriteFile("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"));
    EchoSniffer sniffer;
    CHILD_CHECK(sniffer.ok());
    HANDLE handles[3] = {IcmpCreateFile(), IcmpCreateFile(), IcmpCreateFile()};
    for (HANDLE handle : handles) CHILD_CHECK(handle != INVALID_HANDLE_VALUE);
    // The first request waits alone, so that it reads; the other two wait
    // for answers that come only after its time is up, one after the other.
    Echo echoes[3];
    std::uint16_t ids[3] = {}, sequences[3] = {};
    std::thread first([&] { echoes[0] = SendEcho(handles[0], htonl(kLoopback), 300); });
    // Waits until the request is seen, so the first is known to be out before the others start.
    // The 5 seconds are a limit for slow machines, not a delay.
    CHILD_CHECK(sniffer.Request(ids[0], sequences[0], 5000));
    std::thread others[2];
    for (int i = 1; i < 3; ++i) {
      // Started one at a time, each seen before the next, so that ids[i] is certain to be that of
      // handles[i].
      others[i - 1] = std::thread([&, i] { echoes[i] = SendEcho(handles[i], htonl(kLoopback), 10000); });
      CHILD_CHECK(sniffer.Request(ids[i], sequences[i], 5000));
    }
    // From here on one of the other two has to read the socket, or their replies would lie unread
    // until they time out.
    first.join();
    CHILD_CHECK(echoes[0].replies == 0 && echoes[0].lastError == IP_REQ_TIMED_OUT);
    const std::vector<unsigned char> marked(32, 0xAB);
    CHILD_CHECK(sniffer.Reply(ids[1], sequences[1], 0xAB));
    others[0].join();
    // Sent after the second request has ended, so it arrives just when the third is the last one
    // left to read.
    CHILD_CHECK(sniffer.Reply(ids[2], sequences[2], 0xAB));
    others[1].join();
    for (int i = 1; i < 3; ++i) CHILD_CHECK(echoes[i].replies == 1 && echoes[i].data == marked);
    for (HANDLE handle : handles) CHILD_CHECK(IcmpCloseHandle(handle));
    return 0;
  });
}

TEST(PosixIcmpEcho, ARequestAfterAnUnansweredOneWaitsWhereOtherHandlesAnswersDoNotWakeIt) {
  SKIP_WHERE_EMULATION_LACKS(EmulationLacksReceiveStamps);
  constexpr int kAnswers = 100;
  RunIsolated([] {
    CHILD_CHECK(AllowDatagramSockets(false));
    CHILD_CHECK(WriteFile("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"));
    EchoSniffer sniffer;
    CHILD_CHECK(sniffer.ok());
    HANDLE quiet = IcmpCreateFile();
    HANDLE busy = IcmpCreateFile();
    CHILD_CHECK(quiet != INVALID_HANDLE_VALUE && busy != INVALID_HANDLE_VALUE);
    // The next request depends on this one having no answer: a late reply could still come for its
    // identifier.
    CHILD_CHECK(SendEcho(quiet, htonl(kLoopback), 100).lastError == IP_REQ_TIMED_OUT);
    std::uint16_t own = 0, sequence = 0;
    CHILD_CHECK(sniffer.Request(own, sequence));
    // Its next request carries its twin identifier, and waits through
    // another handle's answers, each read by that handle's own request.
    Echo waited;
    long switches = -1;
    std::thread waiting([&] {
      rusage before{}, after{};
      // RUSAGE_THREAD counts this thread alone. A voluntary switch is counted when it blocks, so
      // being woken for another handle's answer and waiting again would add one each time.
      getrusage(RUSAGE_THREAD, &before);
      waited = SendEcho(quiet, htonl(kLoopback), 20000);
      getrusage(RUSAGE_THREAD, &after);
      switches = after.ru_nvcsw - before.ru_nvcsw;
    });
    std::uint16_t twin = 0, twinSequence = 0;
    // Takes the quiet handle's request off the queue before the busy one starts, so the loop below
    // answers the busy handle's requests and not this one.
    CHILD_CHECK(sniffer.Request(twin, twinSequence, 5000));
    // Adding 32768 in 16 bits turns the top bit over, and the same step leads back: 40000 becomes
    // 7232, and 7232 becomes 40000.
    CHILD_CHECK(twin == static_cast<std::uint16_t>(own + 32768));
    int answered = 0;
    std::thread asking([&] {
      for (int i = 0; i < kAnswers; ++i) answered += SendEcho(busy, htonl(kLoopback), 5000).replies;
    });
    for (int i = 0; i < kAnswers; ++i) {
      std::uint16_t id = 0, number = 0;
      // Leaving early lets the remaining requests time out, so the count of answers falls short
      // and the check after the join fails.
      if (!sniffer.Request(id, number, 5000) || !sniffer.Reply(id, number, 0xAB)) break;
    }
    asking.join();
    CHILD_CHECK(answered == kAnswers);
    // A mark other than the busy handle's 0xAB, so the data shows whose reply it was.
    CHILD_CHECK(sniffer.Reply(twin, twinSequence, 0xCD));
    waiting.join();
    CHILD_CHECK(waited.replies == 1 && waited.data == std::vector<unsigned char>(32, 0xCD));
    // Woken for its own answer, not for each of the others'.
    CHILD_CHECK(switches >= 0 && switches < kAnswers / 2);
    // Answered, it carries its own identifier again.
    CHILD_CHECK(SendEcho(quiet, htonl(kLoopback), 100).lastError == IP_REQ_TIMED_OUT);
    CHILD_CHECK(sniffer.Request(own, sequence) && own == static_cast<std::uint16_t>(twin - 32768));
    CHILD_CHECK(IcmpCloseHandle(quiet) && IcmpCloseHandle(busy));
    return 0;
  });
}

TEST(PosixIcmpEcho, AChildMadeByForkEchoesOnASocketOfItsOwnAndLeavesItsParentsAlone) {
  SKIP_WHERE_EMULATION_LACKS(EmulationLacksReceiveStamps);
  RunIsolated([] {
    CHILD_CHECK(AllowDatagramSockets(false));
    HANDLE parents = IcmpCreateFile();
    CHILD_CHECK(parents != INVALID_HANDLE_VALUE);
    // An echo before the fork, so the child inherits a socket that has been in use and not one
    // just made.
    CHILD_CHECK(SendEcho(parents, htonl(kLoopback), 2000).replies == 1);
    const pid_t child = fork();
    if (child == 0) {
      // Must not join the inherited socket: two processes reading one socket would take each
      // other's replies.
      HANDLE own = IcmpCreateFile();
      const bool ownAnswered = own != INVALID_HANDLE_VALUE && SendEcho(own, htonl(kLoopback), 2000).replies == 1 &&
                               SocketOf(own) != SocketOf(parents);
      // The inherited handle's socket is read by the parent's requests.
      const Echo inherited = SendEcho(parents, htonl(kLoopback), 2000);
      // Closes the child's copy of the parent's handle too; the parent's echoes below show that
      // this did not reach its socket.
      const bool closed = IcmpCloseHandle(parents) && IcmpCloseHandle(own);
      // exit(), not _exit(): the exit registry runs here too.
      std::exit(ownAnswered && inherited.replies == 0 && inherited.lastError == IP_GENERAL_FAILURE && closed ? 0 : 1);
    }
    int childStatus = -1;
    CHILD_CHECK(waitpid(child, &childStatus, 0) == child);
    CHILD_CHECK(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0);
    // A child that makes no ICMP call and exits leaves the parent's socket
    // alone too.
    const pid_t idle = fork();
    if (idle == 0) std::exit(0);
    CHILD_CHECK(waitpid(idle, &childStatus, 0) == idle && WIFEXITED(childStatus));
    // Repeated after both children have gone, when anything they did to the shared socket would
    // show as a lost reply.
    for (int i = 0; i < 5; ++i) CHILD_CHECK(SendEcho(parents, htonl(kLoopback), 2000).replies == 1);
    CHILD_CHECK(IcmpCloseHandle(parents));
    return 0;
  });
}

TEST(PosixIcmpEcho, AStopOfTheWaitingThreadEndsItsEchoAtOnceAndTheRawSocketsTurnPassesOn) {
  SKIP_WHERE_EMULATION_LACKS(EmulationLacksReceiveStamps);
  // Far longer than a stop may take on a loaded machine; the wait it ends
  // would otherwise run to this.
  constexpr DWORD kLongMs = 20000;
  // Half of kLongMs, 10 seconds, separates a wait that was stopped from one that ran to its end,
  // with room for a slow machine.
  const auto longer = [](std::chrono::steady_clock::time_point since) {
    return std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(kLongMs / 2);
  };
  RunIsolated([&] {
    CHILD_CHECK(WriteFile("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"));
    EchoSniffer sniffer;
    CHILD_CHECK(sniffer.ok());
    std::uint16_t id = 0, sequence = 0;
    // One request alone: on a raw socket, the one that reads.
    for (const bool datagram : {true, false}) {
      CHILD_CHECK(AllowDatagramSockets(datagram));
      HANDLE handle = IcmpCreateFile();
      CHILD_CHECK(handle != INVALID_HANDLE_VALUE);
      StopWait stop;
      Echo echo;
      const auto start = std::chrono::steady_clock::now();
      std::thread waiting([&] {
        // A watch holds for the thread that makes it, so it is made inside the thread that is
        // going to wait.
        StopWait::Watch watch(stop);
        echo = SendEcho(handle, htonl(kLoopback), kLongMs);
      });
      // Stopping after the request has been seen makes sure that the stop meets a thread that has
      // already sent.
      CHILD_CHECK(sniffer.Request(id, sequence, 5000));
      stop.Stop();
      waiting.join();
      CHILD_CHECK(!longer(start));
      CHILD_CHECK(echo.replies == 0 && echo.lastError == ERROR_OPERATION_ABORTED);
      // Once stopped, the thread's next echo sends nothing and ends at once.
      std::thread again([&] {
        StopWait::Watch watch(stop);
        echo = SendEcho(handle, htonl(kLoopback), kLongMs);
      });
      again.join();
      CHILD_CHECK(echo.replies == 0 && echo.lastError == ERROR_OPERATION_ABORTED);
      // The first request was read off the queue above, so an empty queue means that the stopped
      // thread sent nothing.
      CHILD_CHECK(!sniffer.Request(id, sequence));
      // A thread that watches nothing is not stopped by it.
      std::thread unwatched([&] { echo = SendEcho(handle, htonl(kLoopback), 100); });
      unwatched.join();
      CHILD_CHECK(echo.replies == 0 && echo.lastError == IP_REQ_TIMED_OUT);
      // Shows that the sniffer does see a request when one goes out, which the check for none
      // above relies on, and empties the queue for the next round.
      CHILD_CHECK(sniffer.Request(id, sequence));
      CHILD_CHECK(IcmpCloseHandle(handle));
    }
    // Two raw requests: the first reads, the second waits. Stopping either
    // leaves the other to its answer, the reader's turn passing on.
    CHILD_CHECK(AllowDatagramSockets(false));
    // Round 0 stops the request that reads, so the other has to take over the reading; round 1
    // stops the one that waits, and the reader must carry on undisturbed.
    for (const int stopped : {0, 1}) {
      HANDLE handles[2] = {IcmpCreateFile(), IcmpCreateFile()};
      for (HANDLE handle : handles) CHILD_CHECK(handle != INVALID_HANDLE_VALUE);
      // One stop for each thread, so that stopping one leaves the other's wait alone.
      StopWait stops[2];
      Echo echoes[2];
      std::uint16_t ids[2] = {}, sequences[2] = {};
      std::thread threads[2];
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 2; ++i) {
        threads[i] = std::thread([&, i] {
          StopWait::Watch watch(stops[i]);
          echoes[i] = SendEcho(handles[i], htonl(kLoopback), kLongMs);
        });
        // The second thread starts once the first request has been seen, which makes request 0 the
        // one that reads.
        CHILD_CHECK(sniffer.Request(ids[i], sequences[i], 5000));
      }
      stops[stopped].Stop();
      threads[stopped].join();
      CHILD_CHECK(echoes[stopped].replies == 0 && echoes[stopped].lastError == ERROR_OPERATION_ABORTED);
      const int other = 1 - stopped;
      CHILD_CHECK(sniffer.Reply(ids[other], sequences[other], 0xAB));
      threads[other].join();
      // Measured after both joins, so it covers the stopped request and the answered one.
      CHILD_CHECK(!longer(start));
      CHILD_CHECK(echoes[other].replies == 1 && echoes[other].data == std::vector<unsigned char>(32, 0xAB));
      for (HANDLE handle : handles) CHILD_CHECK(IcmpCloseHandle(handle));
    }
    return 0;
  });
}

TEST(PosixIcmpEcho, HundredsOfRawHandlesEchoAtOnceEachTakingItsOwnReply) {
  SKIP_WHERE_EMULATION_LACKS(EmulationLacksReceiveStamps);
  // More handles than the first identifier block holds, so that the kernel
  // filter is made again for each larger block while requests go out.
  RunIsolated([] {
    CHILD_CHECK(AllowDatagramSockets(false));
    constexpr int kHandles = 300;
    std::vector<std::thread> threads;
    // Sized before the threads start, so the elements stay in place. Each thread writes its own
    // and they are read after the joins, so no lock is needed.
    std::vector<int> matched(kHandles, 0);
    for (int i = 0; i < kHandles; ++i) {
      threads.emplace_back([i, &matched] {
        HANDLE handle = IcmpCreateFile();
        if (handle == INVALID_HANDLE_VALUE) return;
        unsigned char payload[32];
        // Keeps the low byte of i, so i = 256 has the mark of i = 0; the address below tells such
        // pairs apart.
        std::memset(payload, i, sizeof(payload));
        // Each toward an address of its own on the loopback.
        const std::uint32_t to = htonl(kLoopback + 1 + static_cast<std::uint32_t>(i));
        for (int k = 0; k < 5; ++k) {
          const Echo echo = SendEcho(handle, to, 5000, payload);
          matched[i] += echo.replies == 1 && echo.reply.Address == to &&
                        echo.data == std::vector<unsigned char>(payload, payload + 32);
        }
        IcmpCloseHandle(handle);
      });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kHandles; ++i) CHILD_CHECK(matched[i] == 5);
    return 0;
  });
}

// Two namespaces joined by a veth pair: "a" routes everything through "b",
// which forwards and answers for an address it has no way to: host unreachable.
class RoutedNamespaces {
 public:
  RoutedNamespaces() {
    // The process id keeps runs at the same time apart. Interface names are limited to 15
    // characters on Linux, hence the short prefixes: "qhbva" and a seven-digit id make 12.
    const std::string id = std::to_string(getpid());
    a_ = "qhb-echo-a-" + id;
    b_ = "qhb-echo-b-" + id;
    const std::string va = "qhbva" + id;
    const std::string vb = "qhbvb" + id;
    const std::string commands[] = {
        "ip netns add " + a_,
        "ip netns add " + b_,
        "ip link add " + va + " netns " + a_ + " type veth peer name " + vb + " netns " + b_,
        "ip -n " + a_ + " addr add 198.18.0.1/24 dev " + va,
        "ip -n " + a_ + " link set " + va + " up",
        "ip -n " + a_ + " route add default via 198.18.0.2",
        "ip -n " + b_ + " addr add 198.18.0.2/24 dev " + vb,
        "ip -n " + b_ + " link set " + vb + " up",
        "ip netns exec " + b_ + " sysctl -qw net.ipv4.ip_forward=1",
        "ip -n " + b_ + " route add unreachable 198.19.0.1/32",
    };
    for (const auto& command : commands) {
      // The first failure ends the setup with ready_ still false. The constructor has then
      // returned normally, so the destructor runs and removes what was made so far.
      if (std::system((command + " 2>/dev/null").c_str()) != 0) return;
    }
    ready_ = true;
  }
  ~RoutedNamespaces() {
    // Deleting a namespace takes its end of the veth pair with it. One that was not made gives an
    // error, which is ignored.
    std::system(("ip netns del " + a_ + " 2>/dev/null").c_str());
    std::system(("ip netns del " + b_ + " 2>/dev/null").c_str());
  }
  bool ready() const { return ready_; }
  // The file under which ip netns keeps the namespace; opened, it can be given to setns.
  std::string pathOfA() const { return "/run/netns/" + a_; }

 private:
  std::string a_, b_;
  bool ready_ = false;
};

TEST(PosixIcmpEcho, IcmpErrorForTheRequestGivesItsIpStatusForBothSocketKinds) {
  SKIP_WHERE_EMULATION_LACKS(EmulationLacksReceiveStamps);
  RoutedNamespaces namespaces;
  if (!namespaces.ready()) GTEST_SKIP() << "cannot make network namespaces with ip netns here";
  const std::string path = namespaces.pathOfA();
  const int status = RunInChild([&path] {
    const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Joins the namespace made above instead of a new one as RunIsolated does, and moves the child
    // alone.
    CHILD_CHECK(ns >= 0 && setns(ns, CLONE_NEWNET) == 0);
    for (const bool datagram : {false, true}) {
      CHILD_CHECK(AllowDatagramSockets(datagram));
      HANDLE handle = IcmpCreateFile();
      CHILD_CHECK(handle != INVALID_HANDLE_VALUE);
      CHILD_CHECK(SocketType(handle) == (datagram ? SOCK_DGRAM : SOCK_RAW));
      // No network of "a" holds this address, so the request takes the default route to "b", which
      // refuses it.
      const Echo echo = SendEcho(handle, htonl(0xC6130001), 2000);  // 198.19.0.1
      // An ICMP error counts as one reply with the failure in its Status, unlike a timeout, which
      // gives 0 replies and a last error.
      CHILD_CHECK(echo.replies == 1);
      CHILD_CHECK(echo.reply.Status == IP_DEST_HOST_UNREACHABLE);
      CHILD_CHECK(echo.reply.Address == htonl(0xC6120002));  // the router, 198.18.0.2
      CHILD_CHECK(IcmpCloseHandle(handle));
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
