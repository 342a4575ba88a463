// The C peer library facing a host that gives it the wrong things: each is
// refused before any flag changes, or bounded, never a signal.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qhb_peer.h"

namespace {

// Returns a descriptor the caller must close, or -1 when either the creation or the resize fails.
// Without MFD_ALLOW_SEALING in the flags, the kernel refuses every later attempt to add a seal.
int Memfd(std::uint64_t size, unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING) {
  const int fd = memfd_create("qhb-peer-test", flags);
  if (fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What the library may change on a descriptor: both kinds of flags.
struct Flags {
  // From F_GETFD, which holds close-on-exec.
  int descriptor;
  // From F_GETFL, which holds O_NONBLOCK and the access mode.
  int status;
  bool operator==(const Flags&) const = default;
};
// A descriptor that is not open gives -1 for both, so two snapshots of it still compare equal.
Flags FlagsOf(int fd) { return {fcntl(fd, F_GETFD), fcntl(fd, F_GETFL)}; }

// A host's six objects: a mapping and five blocking, inheritable eventfds
// (the flags the library changes are off, so a change shows).
struct Host {
  std::vector<int> fds;
  qhb_peer_handles handles{};

  // The default of -2 asks for a new memfd; it differs from the -1 of a failed Memfd. A mapping
  // passed in belongs to the Host from then on, and its close-on-exec flag is left as the caller
  // set it.
  explicit Host(std::uint64_t mappingSize = QHB_REGION_SIZE, int mapping = -2) {
    if (mapping == -2) {
      mapping = Memfd(mappingSize);
      fcntl(mapping, F_SETFD, 0);
    }
    fds.push_back(mapping);
    for (int i = 0; i < 5; ++i) fds.push_back(eventfd(0, 0));
    // The order in fds is fixed: mapping, async inject, then packet-ready and result-ready for
    // slot 0 and for slot 1. Tests index it directly, as with fds[2] for slot 0's packet-ready
    // event.
    handles.mapping = static_cast<std::uint64_t>(fds[0]);
    handles.mapping_size = mappingSize;
    handles.async_inject = static_cast<std::uint64_t>(fds[1]);
    handles.packet_ready[0] = static_cast<std::uint64_t>(fds[2]);
    handles.result_ready[0] = static_cast<std::uint64_t>(fds[3]);
    handles.packet_ready[1] = static_cast<std::uint64_t>(fds[4]);
    handles.result_ready[1] = static_cast<std::uint64_t>(fds[5]);
  }
  ~Host() {
    for (int fd : fds) {
      // Skips the standard streams as well as a -1 from a failed creation.
      if (fd > 2) close(fd);
    }
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  std::vector<std::uint64_t> Values() const {
    return {handles.mapping,         handles.async_inject,    handles.packet_ready[0],
            handles.result_ready[0], handles.packet_ready[1], handles.result_ready[1]};
  }
  // Reads through the handles rather than fds, so a descriptor that a test case swapped in is
  // watched too.
  std::vector<Flags> AllFlags() const {
    std::vector<Flags> flags;
    for (std::uint64_t value : Values()) flags.push_back(FlagsOf(static_cast<int>(value)));
    return flags;
  }
};

TEST(PeerLibrary, RefusesWhatIsNotItsObjectsBeforeChangingAnyFlag) {
  const int epoll = epoll_create1(0);
  char tmpl[] = "/tmp/qhb-peer-test-XXXXXX";
  const int plain = mkstemp(tmpl);
  ASSERT_GE(plain, 0);
  // The open descriptor keeps the file alive, and nothing is left behind in /tmp.
  unlink(tmpl);
  // Gives the file the full region size, so that its length cannot be the reason for the refusal.
  ASSERT_EQ(ftruncate(plain, QHB_REGION_SIZE), 0);
  const struct {
    const char* what;
    void (*change)(Host& host, int epoll, int plain);
    int result;
    const char* refused;  // the value's QHB_ENV_* name
  } cases[] = {
      {"a mapping shorter than its size", [](Host& h, int, int) { h.handles.mapping_size = QHB_REGION_SIZE + 1; },
       QHB_MAPPING_TOO_SMALL, QHB_ENV_MAPPING},
      {"a memfd that cannot take the seal",
       [](Host& h, int, int) {
         // The replacement takes the old entry in fds, so the destructor closes it and does not
         // close the first memfd twice.
         close(h.fds[0]);
         h.fds[0] = Memfd(QHB_REGION_SIZE, MFD_CLOEXEC);
         h.handles.mapping = static_cast<std::uint64_t>(h.fds[0]);
       },
       QHB_MAPPING_UNSEALED, QHB_ENV_MAPPING},
      {"a plain file", [](Host& h, int, int file) { h.handles.mapping = static_cast<std::uint64_t>(file); },
       QHB_MAPPING_UNSEALED, QHB_ENV_MAPPING},
      {"a mapping open for reading only",
       [](Host& h, int, int) {
         // Opening through /proc makes a new file description with its own access mode; a dup
         // would share the writable one.
         const std::string path = "/proc/self/fd/" + std::to_string(h.fds[0]);
         h.fds.push_back(open(path.c_str(), O_RDONLY));
         h.handles.mapping = static_cast<std::uint64_t>(h.fds.back());
       },
       QHB_NOT_A_MAPPING, QHB_ENV_MAPPING},
      {"descriptor 1 for every value",
       [](Host& h, int, int) {
         h.handles.mapping = h.handles.async_inject = 1;
         h.handles.packet_ready[0] = h.handles.result_ready[0] = 1;
         h.handles.packet_ready[1] = h.handles.result_ready[1] = 1;
       },
       QHB_NOT_A_MAPPING, QHB_ENV_MAPPING},
      {"descriptor 1 for every event",
       [](Host& h, int, int) {
         // All five events are wrong here, yet the expected name is async inject's, which pins it
         // as the first one reported.
         h.handles.async_inject = h.handles.packet_ready[0] = h.handles.result_ready[0] = 1;
         h.handles.packet_ready[1] = h.handles.result_ready[1] = 1;
       },
       QHB_NOT_AN_EVENT, QHB_ENV_ASYNC_INJECT},
      {"the mapping given as an event", [](Host& h, int, int) { h.handles.packet_ready[0] = h.handles.mapping; },
       QHB_NOT_AN_EVENT, QHB_ENV_SLOT0_PACKET_READY},
      {"an epoll descriptor as the last event",
       [](Host& h, int ep, int) { h.handles.result_ready[1] = static_cast<std::uint64_t>(ep); }, QHB_NOT_AN_EVENT,
       QHB_ENV_SLOT1_RESULT_READY},
      {"a closed descriptor as an event", [](Host& h, int, int) { h.handles.result_ready[0] = 1000000; },
       QHB_NOT_AN_EVENT, QHB_ENV_SLOT0_RESULT_READY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets fresh objects, so a change made for one cannot reach the next.
    Host host;
    c.change(host, epoll, plain);
    // Taken after the case's change, so only what the library does can make the two snapshots
    // differ.
    const std::vector<Flags> before = host.AllFlags();
    EXPECT_EQ(qhb_peer_check(&host.handles), c.result);
    qhb_peer peer;
    // Any non-null value serves: the failed open must reset it to null, or a caller could take the
    // stale view for a live mapping.
    peer.view = reinterpret_cast<std::uint8_t*>(&peer);  // left over from an earlier use
    // The open must refuse with the same code as the check alone. After a failed open the
    // descriptors are still the host's, and its destructor closes them.
    EXPECT_EQ(qhb_peer_open(&peer, &host.handles), c.result);
    EXPECT_STREQ(qhb_last_error_text(), c.refused);
    EXPECT_EQ(host.AllFlags(), before);
    EXPECT_EQ(peer.view, nullptr);
  }
  close(epoll);
  close(plain);
}

TEST(PeerLibrary, EveryResultHasItsOwnMessage) {
  const int results[] = {QHB_OK,
                         QHB_TIMEOUT,
                         QHB_BAD_ARGUMENT,
                         QHB_ERROR,
                         QHB_NOT_A_MAPPING,
                         QHB_MAPPING_TOO_SMALL,
                         QHB_MAPPING_UNSEALED,
                         QHB_NOT_AN_EVENT,
                         QHB_NO_CHANNEL};
  std::vector<std::string> messages;
  for (int r : results) messages.emplace_back(qhb_result_text(r));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // With j below i each pair is compared once and no message is compared with itself.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(messages[i], messages[j]) << results[i] << " " << results[j];
  }
  EXPECT_STREQ(qhb_result_text(QHB_MAPPING_TOO_SMALL), "the mapping is smaller than its mapping size");
}

// mmap fails after every flag was changed: a mapping as large as the whole
// address space can be a sparse file, never a view.
TEST(PeerLibrary, AFailureAfterTheFlagsChangedPutsThemBack) {
  constexpr std::uint64_t kHuge = 1ull << 47;
  const int mapping = Memfd(kHuge);
  // Memfd gives -1 where the kernel or its limits refuse a file this large, and the test then has
  // nothing to map.
  if (mapping < 0) GTEST_SKIP() << "no sparse memfd of 2^47 bytes here";
  // Host clears close-on-exec only on a memfd it creates itself; here it must be off beforehand so
  // that setting it would show.
  fcntl(mapping, F_SETFD, 0);
  Host host(kHuge, mapping);
  const std::vector<Flags> before = host.AllFlags();
  qhb_peer peer;
  EXPECT_EQ(qhb_peer_open(&peer, &host.handles), QHB_ERROR);
  // Shows that the open got as far as mmap; an earlier refusal would leave the flags alone and
  // prove nothing about restoring them.
  EXPECT_STREQ(qhb_last_error_text(), "mmap");
  EXPECT_EQ(host.AllFlags(), before);
}

TEST(PeerLibrary, AnUnsealedMappingIsSealedAtOpenSoTheHostCannotShrinkIt) {
  Host host;
  qhb_peer peer;
  ASSERT_EQ(qhb_peer_open(&peer, &host.handles), QHB_OK);
  // The memfd starts with sealing allowed and no seal set, so a shrink seal found here was added
  // by the open.
  EXPECT_NE(fcntl(host.fds[0], F_GET_SEALS) & F_SEAL_SHRINK, 0);
  EXPECT_NE(ftruncate(host.fds[0], 0), 0);
  EXPECT_EQ(errno, EPERM);
  // Both slots whole: the last byte of the view is still there.
  static std::uint8_t packet[QHB_MAX_PACKET_BYTES];
  // Slot 1 with the largest packet reaches furthest into the region.
  EXPECT_EQ(qhb_peer_publish(&peer, 1, packet, sizeof packet), QHB_OK);
  // A view shorter than the region, or a file cut down behind it, would end this write in a
  // signal.
  peer.view[QHB_REGION_SIZE - 1] = 1;
  // The library now owns the host's copies: keep them from a second close.
  qhb_peer_close(&peer);
  host.fds.clear();
}

// The host clears O_NONBLOCK on the packet-ready event it shares and fills
// its count: a publish that wrote into it would wait for ever.
TEST(PeerLibrary, APublishIntoAnEventTheHostBlockedReturns) {
  Host host;
  qhb_peer peer;
  ASSERT_EQ(qhb_peer_open(&peer, &host.handles), QHB_OK);
  const int event = host.fds[2];
  ASSERT_EQ(fcntl(event, F_SETFL, fcntl(event, F_GETFL) & ~O_NONBLOCK), 0);
  const std::uint64_t ceiling = 0xfffffffffffffffeull;
  ASSERT_EQ(write(event, &ceiling, sizeof ceiling), static_cast<ssize_t>(sizeof ceiling));
  EXPECT_EQ(qhb_peer_publish(&peer, 0, "x", 1), QHB_OK);
  EXPECT_EQ(qhb_peer_set_async_inject(&peer), QHB_OK);
  // The event is still set: the host's ceiling, or the one count the write
  // added once the library's guard had taken the full count.
  std::uint64_t count = 0;
  ASSERT_EQ(read(event, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_TRUE(count == ceiling || count == 1) << count;
  qhb_peer_close(&peer);
  host.fds.clear();
}

TEST(PeerLibrary, HandleValuesAreStrictDecimal) {
  const struct {
    // The upper limit is 2^64 - 1: 18446744073709551615 is read in full, and one more is refused
    // rather than wrapped to 0.
    const char* mapping;
    // Two values joined by one comma, each held to the same rules as a single one: "5,06" fails
    // for its leading zero just as "010" does.
    const char* slot0;
    int result;
    std::uint64_t value;  // the mapping's, when read
  } cases[] = {
      {"7", "5,6", QHB_OK, 7},
      {"18446744073709551615", "5,6", QHB_OK, 18446744073709551615ull},
      {"010", "5,6", QHB_BAD_ARGUMENT, 0},
      {" 7", "5,6", QHB_BAD_ARGUMENT, 0},
      {"7 ", "5,6", QHB_BAD_ARGUMENT, 0},
      {"+7", "5,6", QHB_BAD_ARGUMENT, 0},
      {"-5", "5,6", QHB_BAD_ARGUMENT, 0},
      {"0x10", "5,6", QHB_BAD_ARGUMENT, 0},
      {"0", "5,6", QHB_BAD_ARGUMENT, 0},
      {"", "5,6", QHB_BAD_ARGUMENT, 0},
      {"18446744073709551616", "5,6", QHB_BAD_ARGUMENT, 0},
      {"7", "5, 6", QHB_BAD_ARGUMENT, 0},
      {"7", "+5,6", QHB_BAD_ARGUMENT, 0},
      {"7", "5,06", QHB_BAD_ARGUMENT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("mapping \"") + c.mapping + "\", slot0 \"" + c.slot0 + "\"");
    const char* argv[] = {"peer", "--mapping", c.mapping, "--mapping-size", "4096", "--async-inject",
                          "4",    "--slot0",   c.slot0,   "--slot1",        "7,8"};
    qhb_peer_handles handles{};
    // The 11 counts every argv entry, the program name included, and must change with the array.
    // Only the mapping and slot 0 vary, so a refusal comes from one of them.
    EXPECT_EQ(qhb_handles_from_args(&handles, 11, const_cast<char**>(argv)), c.result);
    if (c.result == QHB_OK) {
      // Compared only after success; the 0 in the refused rows is a filler.
      EXPECT_EQ(handles.mapping, c.value);
    }
  }
}

}  // namespace

// Lengths above an area, both ways: a packet the slot cannot take is
// refused before anything is written, and a result length the host stored
// above the result area is reported, never clipped. No byte of the region
// outside what a call may write changes.
TEST(PeerLibrary, LengthsAboveTheirAreaAreRefusedAndNoByteOutsideChanges) {
  Host host;
  qhb_peer peer;
  ASSERT_EQ(qhb_peer_open(&peer, &host.handles), QHB_OK);
  std::vector<std::uint8_t> pattern(QHB_REGION_SIZE);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 131 + 7);
  static std::uint8_t packet[QHB_MAX_PACKET_BYTES + 1];
  const auto resultLengthAt = [&](unsigned slot) {
    return peer.view + QHB_SLOT_OFFSET(slot) + QHB_RESULT_LENGTH_OFFSET;
  };
  const auto store = [&](unsigned slot, std::uint32_t length) {
    std::uint8_t* at = resultLengthAt(slot);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(length >> (8 * i));
  };
  const struct {
    const char* name;
    unsigned slot;
    std::uint32_t packetLength;  // published (refused) when not 0
    std::uint32_t resultLength;  // stored by the host when packetLength is 0
    bool resultGiven;
  } cases[] = {
      {"a packet one byte above the packet area", 0, QHB_MAX_PACKET_BYTES + 1, 0, false},
      {"a packet one byte above, slot 1", 1, QHB_MAX_PACKET_BYTES + 1, 0, false},
      {"a result exactly the result area", 0, 0, QHB_MAX_RESULT_BYTES, true},
      {"a result one byte above the result area", 0, 0, QHB_MAX_RESULT_BYTES + 1, false},
      {"a result length reaching into slot 1's header", 0, 0, 0x30060, false},
      {"the largest result length", 1, 0, 0xFFFFFFFFu, false},
  };
  for (const auto& c : cases) {
    std::memcpy(peer.view, pattern.data(), pattern.size());
    if (c.packetLength != 0) {
      EXPECT_EQ(qhb_peer_publish(&peer, c.slot, packet, c.packetLength), QHB_BAD_ARGUMENT) << c.name;
      EXPECT_EQ(qhb_peer_publish_in_place(&peer, c.slot, c.packetLength), QHB_BAD_ARGUMENT) << c.name;
    } else {
      store(c.slot, c.resultLength);
      std::memcpy(pattern.data() + (resultLengthAt(c.slot) - peer.view), resultLengthAt(c.slot), 4);
      std::uint32_t length = 0;
      const std::uint8_t* result = qhb_peer_result(&peer, c.slot, &length);
      EXPECT_EQ(result != nullptr, c.resultGiven) << c.name;
      EXPECT_EQ(length, c.resultLength) << c.name;
    }
    EXPECT_EQ(std::memcmp(peer.view, pattern.data(), pattern.size()), 0) << c.name << ": a byte of the region changed";
  }
  qhb_peer_close(&peer);
  host.fds.clear();
}
