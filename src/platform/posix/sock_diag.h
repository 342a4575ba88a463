// The pure parts of asking the kernel about TCP sockets over
// NETLINK_SOCK_DIAG: reading its replies, and remembering where this
// process holds a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

// Where this thread last found its process's descriptor of a socket (by the
// socket's inode). Checking it again costs one look at that descriptor
// (`inodeOf`: the socket inode the descriptor holds, 0 when it holds none);
// only a miss searches every descriptor (`search`: one that holds the inode,
// or -1).
class OwnSocketCache {
 public:
  template <typename InodeOf, typename Search>
  bool Holds(std::uint32_t inode, InodeOf&& inodeOf, Search&& search) {
    if (inode == 0) return false;
    if (fd_ >= 0 && inode_ == inode && inodeOf(fd_) == inode) return true;
    fd_ = search(inode);
    inode_ = fd_ >= 0 ? inode : 0;
    return fd_ >= 0;
  }

 private:
  int fd_ = -1;
  std::uint32_t inode_ = 0;
};

}  // namespace qhb::platform
