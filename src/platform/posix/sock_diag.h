// The pure parts of asking the kernel about TCP sockets over
// NETLINK_SOCK_DIAG: reading its replies, and remembering where this
// process holds a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <linux/netlink.h>

#include "iphlpapi.h"
#include "iphlpapi_map.h"

namespace qhb::platform {

// One socket the kernel reported.
struct DiagSocket {
  MIB_TCPROW_OWNER_PID row{};
  std::uint32_t inode = 0;
  LinuxTcpFigures figures;
};

// What one received datagram of replies told.
enum class DiagReplies {
  More,  // read on: the answer is not complete yet
  Done,  // the answer is complete (`*code` is 0 or a Win32 code)
};

// Reads the netlink messages in `buffer` (`size` bytes as received) that
// answer the request numbered `sequence`, appending the sockets they carry to
// `out`; messages of any other number (a reply to an earlier request that
// was left unread) are skipped. An exact request is answered by one socket
// message and no end-of-dump mark; an exact request for a connection that
// does not exist ends with ERROR_NOT_FOUND.
DiagReplies ReadDiagReplies(const void* buffer, std::size_t size, std::uint32_t sequence, bool exact,
                            std::vector<DiagSocket>& out, DWORD* code);

// Whether a datagram that came from `from` (`length` bytes of address, as
// recvfrom gave them) was sent by the kernel: no process's reply is read.
bool SentByKernel(const sockaddr_nl& from, socklen_t length);

// The largest attribute a request can carry (rta_len is 16 bits).
constexpr std::size_t kMaxFilterAttribute = 0xFFFF;

// A kernel filter (INET_DIAG_REQ_BYTECODE) that lets a dump report only the
// sockets whose remote endpoint is one of `endpoints` (addresses in network
// byte order, ports as numbers), into `program`. False, with `program` left
// as it was, for more endpoints than one attribute holds (3,276). The kernel
// runs it once per socket and endpoint, so it is for a few endpoints only.
bool RemoteEndpointFilter(const std::vector<std::pair<std::uint32_t, std::uint16_t>>& endpoints,
                          std::vector<unsigned char>& program);

// Where this process holds its sockets, by inode, as the last look through
// its descriptors found them. Checking a socket costs one look at the
// descriptor it was last seen at (`inodeOf`: the socket inode a descriptor
// holds, 0 when it holds none); only a miss looks through every descriptor
// (`scanAll`: every socket inode held, with its descriptor), which renews
// what is known of all the others, and at most once per `scanned` flag, so
// that a batch of checks costs one look through the descriptors at most.
class OwnSocketIndex {
 public:
  template <typename InodeOf, typename ScanAll>
  bool Holds(std::uint32_t inode, InodeOf&& inodeOf, ScanAll&& scanAll, bool& scanned) {
    if (inode == 0) return false;
    auto found = fds_.find(inode);
    if (found != fds_.end() && inodeOf(found->second) == inode) return true;
    if (scanned) return false;
    fds_ = scanAll();
    scanned = true;
    return fds_.count(inode) != 0;
  }

 private:
  std::unordered_map<std::uint32_t, int> fds_;
};

}  // namespace qhb::platform
