// Reading the kernel's socket-diagnostics replies, and remembering where this
// process holds a socket, driven with scripted datagrams and descriptors.
#include "platform/posix/sock_diag.h"

#include <climits>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>

#include <gtest/gtest.h>

namespace {

using namespace qhb::platform;

// Datagrams built message by message, as the kernel lays them out.
class Datagram {
 public:
  // The port is stored as given, without a change of byte order; the checks in this file compare
  // inodes only.
  Datagram& Socket(std::uint32_t sequence, std::uint32_t inode, std::uint16_t localPort) {
    inet_diag_msg body{};
    body.idiag_family = AF_INET;
    body.idiag_state = 1;  // established
    body.idiag_inode = inode;
    body.id.idiag_sport = localPort;
    return Add(SOCK_DIAG_BY_FAMILY, sequence, &body, sizeof(body));
  }
  // Takes a negative errno value, as netlink carries it.
  Datagram& Error(std::uint32_t sequence, int error) {
    nlmsgerr body{};
    body.error = error;
    return Add(NLMSG_ERROR, sequence, &body, sizeof(body));
  }
  Datagram& Done(std::uint32_t sequence) {
    int zero = 0;
    return Add(NLMSG_DONE, sequence, &zero, sizeof(zero));
  }
  const void* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  // Appends one message and returns the datagram for chaining. The length in the header leaves out
  // trailing padding, while the buffer grows by the aligned length, so that the next header starts
  // where a netlink reader steps to.
  Datagram& Add(std::uint16_t type, std::uint32_t sequence, const void* body, std::size_t size) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(size));
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    const std::size_t at = bytes_.size();
    // Growing may move the buffer, so data() is taken afresh afterwards and the old end is kept as
    // an offset.
    bytes_.resize(at + NLMSG_ALIGN(header.nlmsg_len));
    std::memcpy(bytes_.data() + at, &header, sizeof(header));
    std::memcpy(bytes_.data() + at + NLMSG_HDRLEN, body, size);
    return *this;
  }
  std::vector<unsigned char> bytes_;  // heap memory: aligned for any header
};

// The code means something only when replies is Done.
struct Read {
  DiagReplies replies;
  DWORD code;
  std::vector<std::uint32_t> inodes;
};

Read ReadOnce(const Datagram& datagram, std::uint32_t sequence, bool exact) {
  std::vector<DiagSocket> out;
  // Preset to a value that no case expects, so a Done that leaves the code unwritten fails the
  // comparison instead of passing as success.
  DWORD code = 0xDEAD;
  const DiagReplies replies = ReadDiagReplies(datagram.data(), datagram.size(), sequence, exact, out, &code);
  Read read{replies, code, {}};
  for (const auto& socket : out) read.inodes.push_back(socket.inode);
  return read;
}

TEST(SockDiagReplies, OnlyTheAnswerToThisRequestCounts) {
  const struct {
    const char* what;
    Datagram datagram;
    bool exact;
    DiagReplies replies;
    DWORD code;  // when done
    std::vector<std::uint32_t> inodes;
  } cases[] = {
      {"exact answer", Datagram().Socket(7, 41, 80), true, DiagReplies::Done, ERROR_SUCCESS, {41}},
      {"stale answer skipped before the exact one",
       Datagram().Socket(6, 40, 80).Socket(7, 41, 80),
       true,
       DiagReplies::Done,
       ERROR_SUCCESS,
       {41}},
      {"only a stale answer: read on", Datagram().Socket(6, 40, 80).Error(6, -ENOENT), true, DiagReplies::More, 0, {}},
      {"exact connection absent", Datagram().Error(7, -ENOENT), true, DiagReplies::Done, ERROR_NOT_FOUND, {}},
      {"a dump's absent entry is an error",
       Datagram().Error(7, -ENOENT),
       false,
       DiagReplies::Done,
       ERROR_FILE_NOT_FOUND,
       {}},
      {"refused", Datagram().Error(7, -EPERM), true, DiagReplies::Done, ERROR_ACCESS_DENIED, {}},
      // No errno: no negation to take (INT_MIN has none).
      {"an error of INT_MIN", Datagram().Error(7, INT_MIN), false, DiagReplies::Done, ERROR_GEN_FAILURE, {}},
      {"a positive error", Datagram().Error(7, 5), false, DiagReplies::Done, ERROR_GEN_FAILURE, {}},
      {"dump part", Datagram().Socket(7, 1, 1).Socket(7, 2, 2), false, DiagReplies::More, 0, {1, 2}},
      {"dump end", Datagram().Socket(7, 3, 3).Done(7), false, DiagReplies::Done, ERROR_SUCCESS, {3}},
      {"a stale dump's end is not this one's", Datagram().Done(6).Socket(7, 4, 4), false, DiagReplies::More, 0, {4}},
  };
  for (const auto& c : cases) {
    const Read read = ReadOnce(c.datagram, 7, c.exact);
    EXPECT_EQ(read.replies, c.replies) << c.what;
    if (c.replies == DiagReplies::Done) {
      EXPECT_EQ(read.code, c.code) << c.what;
    }
    EXPECT_EQ(read.inodes, c.inodes) << c.what;
  }
}

TEST(SockDiagReplies, ACutMessageIsNotRead) {
  Datagram datagram;
  datagram.Socket(7, 41, 80);
  const Read read = ReadOnce(datagram, 7, true);
  // First shows that the whole message is readable, so the empty result below can only come from
  // the cut.
  ASSERT_EQ(read.inodes.size(), 1u);
  std::vector<DiagSocket> out;
  DWORD code = 0;
  // The header still announces the full length, 8 bytes more than are passed in. The socket must
  // not be reported from such a message, and the caller is told to read on.
  EXPECT_EQ(ReadDiagReplies(datagram.data(), datagram.size() - 8, 7, true, out, &code), DiagReplies::More);
  EXPECT_TRUE(out.empty());
}

TEST(SockDiagReplies, OnlyTheKernelsDatagramsAreRead) {
  const auto from = [](sa_family_t family, std::uint32_t pid) {
    sockaddr_nl address{};
    address.nl_family = family;
    address.nl_pid = pid;
    return address;
  };
  const struct {
    const char* what;
    sockaddr_nl address;
    socklen_t length;
    bool kernel;
  } cases[] = {
      {"the kernel", from(AF_NETLINK, 0), sizeof(sockaddr_nl), true},
      {"a process", from(AF_NETLINK, 4242), sizeof(sockaddr_nl), false},
      {"an address cut short", from(AF_NETLINK, 0), 4, false},
      {"not a netlink address", from(AF_UNIX, 0), sizeof(sockaddr_nl), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SentByKernel(c.address, c.length), c.kernel) << c.what;
}

TEST(SockDiagFilter, RefusesMoreEndpointsThanOneAttributeHolds) {
  const struct {
    std::size_t endpoints;
    bool built;
  } cases[] = {{0, true}, {1, true}, {3276, true}, {3277, false}, {3278, false}, {65536, false}};
  for (const auto& c : cases) {
    const std::vector<std::pair<std::uint32_t, std::uint16_t>> endpoints(c.endpoints, {0x0100007F, 80});
    std::vector<unsigned char> program{0xEE};
    EXPECT_EQ(RemoteEndpointFilter(endpoints, program), c.built) << c.endpoints;
    if (c.built) {
      EXPECT_EQ(program.size(), c.endpoints * 20 + 4) << c.endpoints;
      EXPECT_LE(RTA_LENGTH(program.size()), 0xFFFFu) << c.endpoints;
    } else {
      EXPECT_EQ(program, std::vector<unsigned char>{0xEE}) << c.endpoints;
    }
  }
}

// A process's descriptors, scripted: descriptor -> socket inode.
struct Descriptors {
  std::map<int, std::uint32_t> held;
  // A look checks one descriptor, a search walks through all of them; the tests tell the cheap
  // path from the costly one by these counts.
  int looks = 0;
  int searches = 0;
  std::uint32_t InodeOf(int fd) {
    ++looks;
    const auto found = held.find(fd);
    // 0 stands for a descriptor that holds no socket, so it must not count as a match for an
    // inode.
    return found == held.end() ? 0 : found->second;
  }
  std::unordered_map<std::uint32_t, int> ScanAll() {
    ++searches;
    std::unordered_map<std::uint32_t, int> fds;
    // If two descriptors hold the same socket, emplace keeps the first, which is the lower number
    // because the map is ordered.
    for (const auto& [fd, inode] : held) fds.emplace(inode, fd);
    return fds;
  }
};

TEST(OwnSocketIndex, LooksAtTheRememberedDescriptorAndSearchesOnlyOnAMiss) {
  Descriptors process;
  process.held = {{3, 100}, {9, 200}};
  OwnSocketIndex index;
  auto holds = [&](std::uint32_t inode) {
    // A new flag for each call makes each check a batch of its own, free to search again after a
    // miss.
    bool scanned = false;
    return index.Holds(
        inode, [&](int fd) { return process.InodeOf(fd); }, [&] { return process.ScanAll(); }, scanned);
  };

  // Nothing is remembered yet, so this check goes straight to a search, without a look.
  EXPECT_TRUE(holds(200));
  EXPECT_EQ(process.searches, 1);
  for (int cycle = 0; cycle < 5; ++cycle) EXPECT_TRUE(holds(200));
  EXPECT_EQ(process.searches, 1);  // five cycles, five looks, no search
  EXPECT_EQ(process.looks, 5);
  // The search found the other socket too: no search for it.
  EXPECT_TRUE(holds(100));
  EXPECT_EQ(process.searches, 1);

  // The descriptor was closed and its number reused for another socket.
  process.held[9] = 300;
  // The look at descriptor 9 now gives 300 instead of 200, so the remembered place is dropped in
  // favour of a second search, which does not find 200 either.
  EXPECT_FALSE(holds(200));
  EXPECT_EQ(process.searches, 2);
  // The socket moved to another descriptor (dup, then close).
  process.held[12] = 200;
  EXPECT_TRUE(holds(200));
  EXPECT_EQ(process.searches, 3);
  EXPECT_TRUE(holds(200));
  EXPECT_EQ(process.searches, 3);
  // An orphaned socket (inode 0) is nobody's, without a search.
  EXPECT_FALSE(holds(0));
  EXPECT_EQ(process.searches, 3);
}

TEST(OwnSocketIndex, ABatchOfChecksLooksThroughTheDescriptorsOnceAtMost) {
  Descriptors process;
  process.held = {{3, 100}, {4, 101}};
  OwnSocketIndex index;
  // Shared by all the checks below. The miss on 500 uses up the one search, which also remembers
  // 100 and 101; the misses on 501 and 502 are then answered without another.
  bool scanned = false;
  auto holds = [&](std::uint32_t inode) {
    return index.Holds(
        inode, [&](int fd) { return process.InodeOf(fd); }, [&] { return process.ScanAll(); }, scanned);
  };
  // Sockets of other processes, among them two of this one's.
  EXPECT_FALSE(holds(500));
  EXPECT_TRUE(holds(100));
  EXPECT_FALSE(holds(501));
  EXPECT_TRUE(holds(101));
  EXPECT_FALSE(holds(502));
  EXPECT_EQ(process.searches, 1);
}

}  // namespace
