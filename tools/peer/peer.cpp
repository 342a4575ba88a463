// The reference peer: plays the peer process of the hot bridge for tests, the
// demo and the benchmarks.
//
// It is given the mapping and the five events the way a real peer started by
// the host would have them: as handles it inherited, named on its command
// line by value (on Linux a descriptor number, on Windows the handle value):
//
//   qhb_peer --mapping H --mapping-size BYTES --async-inject H
//            --slot0 PACKET_READY,RESULT_READY --slot1 PACKET_READY,RESULT_READY
//            [--go H] [--notify H]
//
// Started by spawnPeer on Windows, it finds "channel" for each handle: the
// values then come from the host's channel, through the C peer library.
//
//   qhb_peer --count-bridge-mappings
//
// prints how many handles of bridge mappings (the region's size, 0xC0100
// bytes) this process has, and exits: for a child that should have none.
//
// --go and --notify name two extra events for a host thread that blocks
// while the peer works, without guessing a time: `flood ... go` waits for
// the go event before it starts, and every `flood` sets notify when it ends.
//
// It then reads one command per line on standard input and answers each with
// exactly one line of JSON on standard output (see Usage below). It exits at
// `exit` or at the end of its input. The packet format is the reference
// agreement of peer/qhb_peer.h.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hot_bridge/layout.h"
#include "platform/platform.h"
#include "qhb_peer.h"

#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace proto = qhb::layout;

constexpr const char* kUsage =
    "commands (one per line, each answered by one JSON line):\n"
    "  layout                                   the protocol constants this peer uses\n"
    "  publish SLOT HEX|- [noevent] [gen=N]     write a packet, store ready, set the event\n"
    "  wait SLOT TIMEOUT_MS                     wait for result-ready, read state and result\n"
    "  state SLOT VALUE                         store any state byte (no event)\n"
    "  generation SLOT N                        store a generation (no state change, no event)\n"
    "  event SLOT                               set the packet-ready event only\n"
    "  flood SLOT COUNT INTERVAL_US [go]        set the packet-ready event COUNT times, then --notify;\n"
    "                                           with go, first wait for the --go event\n"
    "  scribble SEED                            garbage into every byte the host ignores in the headers\n"
    "  exit-mid-packet SLOT HEX                 publish half a packet, set the event and exit(3) at once\n"
    "  inject-wait TIMEOUT_MS                   wait for the async-inject event\n"
    "  echo COUNT 0|1|both BYTES TIMEOUT_MS [samples] [checksum] [idle=MS]\n"
    "                                           publish sequence numbers, check the echoed results\n"
    "                                           (with checksum: the packet's FNV-1a checksum, 4 bytes;\n"
    "                                           with idle: rest MS before each publish)\n"
    "  hostile EVENT block|thief                (Linux) misbehave on packet0|packet1|result0|result1|inject:\n"
    "                                           block: clear O_NONBLOCK and fill the counter;\n"
    "                                           thief: clear O_NONBLOCK and read the event in a loop\n"
    "  exit\n";

struct Handles {
  HANDLE mapping = nullptr;
  std::uint64_t mappingSize = 0;
  HANDLE asyncInject = nullptr;
  HANDLE packetReady[proto::kSlotCount] = {};
  HANDLE resultReady[proto::kSlotCount] = {};
  HANDLE go = nullptr;
  HANDLE notify = nullptr;
};

struct Peer {
  Handles handles;
  std::uint8_t* view = nullptr;
  std::uint64_t generations[proto::kSlotCount] = {};
};

// What a handle flag reads when its value comes from the host's channel.
const HANDLE kFromChannel = INVALID_HANDLE_VALUE;

HANDLE ParseHandle(const std::string& text) {
  if (text == "channel") return kFromChannel;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (end == text.c_str() || *end != '\0' || value == 0) return nullptr;
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

bool ParseSlotPair(const std::string& text, HANDLE* packetReady, HANDLE* resultReady) {
  const auto comma = text.find(',');
  if (comma == std::string::npos) return false;
  *packetReady = ParseHandle(text.substr(0, comma));
  *resultReady = ParseHandle(text.substr(comma + 1));
  return *packetReady != nullptr && *resultReady != nullptr;
}

bool ParseArgs(int argc, char** argv, Handles* out) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--mapping") {
      out->mapping = ParseHandle(value);
    } else if (key == "--mapping-size") {
      out->mappingSize = std::strtoull(value.c_str(), nullptr, 0);
    } else if (key == "--async-inject") {
      out->asyncInject = ParseHandle(value);
    } else if (key == "--slot0") {
      if (!ParseSlotPair(value, &out->packetReady[0], &out->resultReady[0])) return false;
    } else if (key == "--slot1") {
      if (!ParseSlotPair(value, &out->packetReady[1], &out->resultReady[1])) return false;
    } else if (key == "--go") {
      out->go = ParseHandle(value);
    } else if (key == "--notify") {
      out->notify = ParseHandle(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && out->mapping != nullptr && out->mappingSize != 0 && out->asyncInject != nullptr &&
         out->packetReady[0] != nullptr && out->packetReady[1] != nullptr;
}

// Every handle flag that read "channel" takes its value from the host's channel.
bool ReadChannel(Handles* out) {
  HANDLE* const fields[] = {&out->mapping,        &out->asyncInject,    &out->packetReady[0],
                            &out->resultReady[0], &out->packetReady[1], &out->resultReady[1]};
  if (std::none_of(std::begin(fields), std::end(fields), [](HANDLE* h) { return *h == kFromChannel; })) return true;
  qhb_peer_handles given{};
  if (qhb_handles_from_env(&given) != QHB_OK) return false;
  const std::uint64_t values[] = {given.mapping,         given.async_inject,    given.packet_ready[0],
                                  given.result_ready[0], given.packet_ready[1], given.result_ready[1]};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    *fields[i] = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(values[i]));
  }
  return true;
}

// How many handles of bridge mappings this process holds.
int CountBridgeMappings() {
  int count = 0;
#ifdef _WIN32
  using QuerySection = LONG(WINAPI*)(HANDLE, int, void*, SIZE_T, SIZE_T*);
  struct {
    void* base;
    ULONG attributes;
    LARGE_INTEGER size;
  } basic;
  FARPROC found = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySection");
  QuerySection query = nullptr;
  std::memcpy(&query, &found, sizeof query);
  if (query == nullptr) return -1;
  // Handle values are multiples of 4, given out lowest first: a child that
  // inherited a host's handles has them under the host's values, far below this.
  for (std::uintptr_t value = 4; value < 4 * 8192; value += 4) {
    if (query(reinterpret_cast<HANDLE>(value), 0, &basic, sizeof basic, nullptr) < 0) continue;
    // The system reports a section's size rounded up to whole pages.
    const auto size = static_cast<std::uint64_t>(basic.size.QuadPart);
    if (size >= proto::kRegionSize && size < proto::kRegionSize + 0x10000) ++count;
  }
#else
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    struct stat st;
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd != dirfd(dir) && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) == proto::kRegionSize) {
      ++count;
    }
  }
  closedir(dir);
#endif
  return count;
}

void Reply(const std::string& json) {
  std::fputs(json.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ReplyError(const std::string& message) { Reply("{\"op\":\"error\",\"message\":\"" + message + "\"}"); }

std::string Hex(const std::uint8_t* bytes, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

bool ParseHex(const std::string& text, std::vector<std::uint8_t>* out) {
  out->clear();
  if (text == "-") return true;
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string pair = text.substr(i, 2);
    char* end = nullptr;
    const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
    if (*end != '\0') return false;
    out->push_back(static_cast<std::uint8_t>(value));
  }
  return true;
}

// The slot's header, or null when the mapping does not hold it whole.
std::uint8_t* Header(Peer& peer, std::uint32_t slot) {
  if (slot >= proto::kSlotCount || proto::MappingSizeForSlotHeader(slot) > peer.handles.mappingSize) {
    return nullptr;
  }
  return proto::SlotHeader(peer.view, slot);
}

// Bytes of the slot body from `offset` that lie inside the mapping.
std::size_t BodyRoom(const Peer& peer, std::uint32_t slot, std::size_t offset) {
  const std::uint64_t start = proto::SlotOffset(slot) + proto::kSlotHeaderSize + offset;
  return start >= peer.handles.mappingSize ? 0 : static_cast<std::size_t>(peer.handles.mappingSize - start);
}

// Writes a packet and its length, clears the previous result's length, then
// publishes: generation, state 1 (with the barriers of the protocol).
std::uint64_t WritePacket(Peer& peer, std::uint32_t slot, const std::vector<std::uint8_t>& packet, std::size_t written,
                          const std::uint64_t* generation) {
  std::uint8_t* header = proto::SlotHeader(peer.view, slot);
  std::uint8_t* body = proto::SlotBody(peer.view, slot);
  std::memcpy(body + proto::kPacketOffset, packet.data(), written);
  proto::WriteU32(header + proto::kPacketLengthOffset, static_cast<std::uint32_t>(packet.size()));
  proto::WriteU32(header + proto::kResultLengthOffset, 0);
  const std::uint64_t next = generation != nullptr ? *generation : peer.generations[slot] + 1;
  peer.generations[slot] = next;
  qhb_publish_header(header, next);
  return next;
}

struct Result {
  DWORD wait = WAIT_FAILED;
  std::uint8_t state = 0;
  std::uint32_t length = 0;
  const std::uint8_t* bytes = nullptr;
};

Result WaitResult(Peer& peer, std::uint32_t slot, DWORD timeoutMs) {
  Result result;
  result.wait = WaitForSingleObject(peer.handles.resultReady[slot], timeoutMs);
  std::uint8_t* header = proto::SlotHeader(peer.view, slot);
  result.state = qhb_read_state(header);
  const std::size_t room = std::min(BodyRoom(peer, slot, proto::kResultOffset), proto::kMaxResultBytes);
  result.length = std::min<std::uint32_t>(proto::ReadU32(header + proto::kResultLengthOffset),
                                          static_cast<std::uint32_t>(room));
  result.bytes = proto::SlotBody(peer.view, slot) + proto::kResultOffset;
  return result;
}

bool ParseSlot(std::istringstream& in, Peer& peer, std::uint32_t* slot) {
  long value = -1;
  if (!(in >> value) || value < 0 || value >= static_cast<long>(proto::kSlotCount)) return false;
  *slot = static_cast<std::uint32_t>(value);
  return Header(peer, *slot) != nullptr;
}

void Publish(Peer& peer, std::istringstream& in) {
  std::uint32_t slot = 0;
  std::string hex;
  std::vector<std::uint8_t> packet;
  if (!ParseSlot(in, peer, &slot) || !(in >> hex) || !ParseHex(hex, &packet)) {
    return ReplyError("publish SLOT HEX|- [noevent] [gen=N]");
  }
  bool event = true;
  bool haveGeneration = false;
  std::uint64_t generation = 0;
  for (std::string word; in >> word;) {
    if (word == "noevent") {
      event = false;
    } else if (word.rfind("gen=", 0) == 0) {
      haveGeneration = true;
      generation = std::strtoull(word.c_str() + 4, nullptr, 0);
    } else {
      return ReplyError("unknown publish option " + word);
    }
  }
  if (packet.size() > std::min(BodyRoom(peer, slot, proto::kPacketOffset), proto::kMaxPacketBytes)) {
    return ReplyError("packet does not fit the slot");
  }
  const std::uint64_t published = WritePacket(peer, slot, packet, packet.size(),
                                              haveGeneration ? &generation : nullptr);
  if (event && !SetEvent(peer.handles.packetReady[slot])) return ReplyError("SetEvent failed");
  Reply("{\"op\":\"published\",\"slot\":" + std::to_string(slot) + ",\"generation\":" + std::to_string(published) +
        "}");
}

void Wait(Peer& peer, std::istringstream& in) {
  std::uint32_t slot = 0;
  unsigned long timeout = 0;
  if (!ParseSlot(in, peer, &slot) || !(in >> timeout)) return ReplyError("wait SLOT TIMEOUT_MS");
  const Result result = WaitResult(peer, slot, static_cast<DWORD>(timeout));
  Reply("{\"op\":\"result\",\"slot\":" + std::to_string(slot) + ",\"wait\":" + std::to_string(result.wait) +
        ",\"state\":" + std::to_string(result.state) +
        ",\"dropped\":" + (result.state == proto::kStateDropped ? "true" : "false") + ",\"result\":\"" +
        Hex(result.bytes, result.length) + "\"}");
}

void StoreState(Peer& peer, std::istringstream& in) {
  std::uint32_t slot = 0;
  unsigned value = 0;
  if (!ParseSlot(in, peer, &slot) || !(in >> value) || value > 255) return ReplyError("state SLOT VALUE");
  qhb_full_barrier();
  qhb_store_state(proto::SlotHeader(peer.view, slot), static_cast<std::uint8_t>(value));
  qhb_full_barrier();
  Reply("{\"op\":\"state\",\"slot\":" + std::to_string(slot) + ",\"state\":" + std::to_string(value) + "}");
}

void StoreGeneration(Peer& peer, std::istringstream& in) {
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
  if (!ParseSlot(in, peer, &slot) || !(in >> generation)) return ReplyError("generation SLOT N");
  peer.generations[slot] = generation;
  qhb_full_barrier();
  qhb_store_generation(proto::SlotHeader(peer.view, slot), generation);
  qhb_full_barrier();
  Reply("{\"op\":\"generation\",\"slot\":" + std::to_string(slot) + ",\"generation\":" + std::to_string(generation) +
        "}");
}

void Event(Peer& peer, std::istringstream& in) {
  std::uint32_t slot = 0;
  if (!ParseSlot(in, peer, &slot)) return ReplyError("event SLOT");
  if (!SetEvent(peer.handles.packetReady[slot])) return ReplyError("SetEvent failed");
  Reply("{\"op\":\"event\",\"slot\":" + std::to_string(slot) + "}");
}

void Flood(Peer& peer, std::istringstream& in) {
  std::uint32_t slot = 0;
  unsigned long count = 0;
  unsigned long intervalUs = 0;
  if (!ParseSlot(in, peer, &slot) || !(in >> count >> intervalUs)) {
    return ReplyError("flood SLOT COUNT INTERVAL_US [go]");
  }
  std::string option;
  if ((in >> option) && option == "go") {
    if (peer.handles.go == nullptr) return ReplyError("flood go needs --go");
    if (WaitForSingleObject(peer.handles.go, 60000) != WAIT_OBJECT_0) return ReplyError("no go");
  }
  for (unsigned long i = 0; i < count; ++i) {
    SetEvent(peer.handles.packetReady[slot]);
    if (intervalUs != 0) std::this_thread::sleep_for(std::chrono::microseconds(intervalUs));
  }
  if (peer.handles.notify != nullptr) SetEvent(peer.handles.notify);
  Reply("{\"op\":\"flooded\",\"slot\":" + std::to_string(slot) + ",\"count\":" + std::to_string(count) + "}");
}

// Garbage into every byte of the headers that the host's native side never
// reads: the region header and slot header bytes 8 to 26 and 28 to 95. The
// generation and the state byte are left alone.
void Scribble(Peer& peer, std::istringstream& in) {
  std::uint32_t seed = 0;
  if (!(in >> seed)) return ReplyError("scribble SEED");
  std::uint32_t x = seed | 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return static_cast<std::uint8_t>(x);
  };
  std::size_t written = 0;
  for (std::size_t i = 0; i < proto::kRegionHeaderSize && i < peer.handles.mappingSize; ++i, ++written) {
    peer.view[i] = next();
  }
  for (std::uint32_t slot = 0; slot < proto::kSlotCount; ++slot) {
    std::uint8_t* header = Header(peer, slot);
    if (header == nullptr) continue;
    for (std::size_t i = 8; i < proto::kSlotHeaderSize; ++i) {
      if (i == proto::kSlotStateOffset) continue;
      header[i] = next();
      ++written;
    }
  }
  qhb_full_barrier();
  Reply("{\"op\":\"scribbled\",\"bytes\":" + std::to_string(written) + "}");
}

void ExitMidPacket(Peer& peer, std::istringstream& in) {
  std::uint32_t slot = 0;
  std::string hex;
  std::vector<std::uint8_t> packet;
  if (!ParseSlot(in, peer, &slot) || !(in >> hex) || !ParseHex(hex, &packet) ||
      packet.size() > std::min(BodyRoom(peer, slot, proto::kPacketOffset), proto::kMaxPacketBytes)) {
    return ReplyError("exit-mid-packet SLOT HEX");
  }
  WritePacket(peer, slot, packet, packet.size() / 2, nullptr);
  SetEvent(peer.handles.packetReady[slot]);
  Reply("{\"op\":\"exiting\",\"slot\":" + std::to_string(slot) + "}");
  std::_Exit(3);
}

void InjectWait(Peer& peer, std::istringstream& in) {
  unsigned long timeout = 0;
  if (!(in >> timeout)) return ReplyError("inject-wait TIMEOUT_MS");
  const DWORD r = WaitForSingleObject(peer.handles.asyncInject, static_cast<DWORD>(timeout));
  Reply("{\"op\":\"inject\",\"wait\":" + std::to_string(r) + "}");
}

#ifdef __linux__
// A misbehaving peer. O_NONBLOCK is a flag of the open file description,
// which the host shares: what is done to it here is done to the host's
// descriptor too. The host must go on regardless.
void ClearNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

void Hostile(Peer& peer, std::istringstream& in) {
  std::string name;
  std::string act;
  if (!(in >> name >> act) || (act != "block" && act != "thief")) {
    return ReplyError("hostile EVENT block|thief");
  }
  HANDLE event = nullptr;
  if (name == "packet0") event = peer.handles.packetReady[0];
  if (name == "packet1") event = peer.handles.packetReady[1];
  if (name == "result0") event = peer.handles.resultReady[0];
  if (name == "result1") event = peer.handles.resultReady[1];
  if (name == "inject") event = peer.handles.asyncInject;
  if (event == nullptr) return ReplyError("hostile: no such event " + name);
  const int fd = static_cast<int>(reinterpret_cast<std::uintptr_t>(event));
  if (act == "block") {
    // Empty the counter first, then bring it to its ceiling: any further
    // write would have to wait, and with O_NONBLOCK cleared it would.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::uint64_t value = 0;
    while (read(fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) {
    }
    value = 0xfffffffffffffffeull;
    if (write(fd, &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
      return ReplyError("hostile: filling the counter failed");
    }
    ClearNonBlocking(fd);
  } else {
    // Races every consuming read of the host with blocking reads of its own,
    // clearing O_NONBLOCK again before each. It ends with the process.
    ClearNonBlocking(fd);
    std::thread([fd] {
      std::uint64_t value = 0;
      for (;;) {
        ClearNonBlocking(fd);
        if (read(fd, &value, sizeof(value)) < 0 && errno != EINTR && errno != EAGAIN) return;
      }
    }).detach();
  }
  Reply("{\"op\":\"hostile\",\"event\":\"" + name + "\",\"act\":\"" + act + "\"}");
}
#endif

double PercentileUs(const std::vector<std::uint64_t>& sortedNs, double fraction) {
  if (sortedNs.empty()) return 0;
  const std::size_t index = std::min(sortedNs.size() - 1,
                                     static_cast<std::size_t>(fraction * static_cast<double>(sortedNs.size())));
  return static_cast<double>(sortedNs[index]) / 1000.0;
}

// 32-bit FNV-1a, continued from `state`.
constexpr std::uint32_t kFnvBasis = 0x811c9dc5u;
constexpr std::size_t kChecksumHeaderOffset = 16;
std::uint32_t Checksum(const std::uint8_t* bytes, std::size_t size, std::uint32_t state = kFnvBasis) {
  for (std::size_t i = 0; i < size; ++i) state = (state ^ bytes[i]) * 0x01000193u;
  return state;
}

// Sequence numbers out, echoes back: each packet carries its sequence number
// (8 bytes, little-endian) and a filler derived from it; the JavaScript side
// must copy the packet into the result area. Before each publish the result
// area is poisoned, so a stale answer never passes. The time measured runs
// from the store of the ready state to the read of the checked result.
//
// With `checksum` the agreement differs: the packet may fill the whole slot
// body, it is a fixed filler with the sequence number in its last 8 bytes,
// written whole once and then only those 8 bytes, and the answer is the
// packet's checksum (u32, little-endian) at slot header +16 with result
// length 4 at +12 (`answerChecksum` in bench/variants/bridge.js). With `idle=MS`
// the peer rests that long before each publish, outside the time measured.
// An echo run, as its command asks for it.
struct EchoRequest {
  unsigned long count = 0;
  // The slots used in turn: from `first`, one or both.
  std::uint32_t first = 0;
  std::uint32_t stride = 1;
  unsigned long bytes = 0;
  unsigned long timeoutMs = 0;
  bool samples = false;
  bool checksum = false;
  unsigned long idleMs = 0;
};

// Reads the command's arguments; the error to reply with, empty when the
// request is good and the slots it uses lie in the mapping.
std::string ParseEcho(Peer& peer, std::istringstream& in, EchoRequest* request) {
  std::string slots;
  if (!(in >> request->count >> slots >> request->bytes >> request->timeoutMs) ||
      (slots != "0" && slots != "1" && slots != "both") || request->bytes < 8) {
    return "echo COUNT 0|1|both BYTES TIMEOUT_MS [samples] [checksum] [idle=MS]";
  }
  for (std::string option; in >> option;) {
    if (option == "samples") request->samples = true;
    else if (option == "checksum") request->checksum = true;
    else if (option.rfind("idle=", 0) == 0) request->idleMs = std::strtoul(option.c_str() + 5, nullptr, 10);
    else return "echo: unknown option " + option;
  }
  if (request->bytes > (request->checksum ? proto::kSlotBodySize : proto::kMaxPacketBytes)) {
    return "echo: the packet does not fit its area";
  }
  request->first = slots == "1" ? 1 : 0;
  request->stride = slots == "both" ? 2 : 1;
  for (std::uint32_t slot = request->first; slot < request->first + request->stride; ++slot) {
    if (Header(peer, slot) == nullptr ||
        BodyRoom(peer, slot, request->checksum ? 0 : proto::kResultOffset) < request->bytes) {
      return "the mapping does not hold the slots whole";
    }
  }
  return "";
}

// The packet of each round, and the answer it wants.
class EchoPacket {
 public:
  // With `checksum`, the fixed filler goes into every slot used, once.
  EchoPacket(Peer& peer, const EchoRequest& request)
      : checksum_(request.checksum), packet_(request.bytes), tail_(request.bytes - 8) {
    if (!checksum_) return;
    for (std::size_t i = 0; i < tail_; ++i) packet_[i] = static_cast<std::uint8_t>(i * 7 + 3);
    fillerState_ = Checksum(packet_.data(), tail_);
    for (std::uint32_t slot = request.first; slot < request.first + request.stride; ++slot) {
      std::memcpy(proto::SlotBody(peer.view, slot) + proto::kPacketOffset, packet_.data(), tail_);
    }
  }

  std::size_t AnswerBytes() const { return checksum_ ? 4 : packet_.size(); }

  // Where the answer to a packet in `slot` lies.
  std::uint8_t* AnswerArea(Peer& peer, std::uint32_t slot) const {
    return checksum_ ? proto::SlotHeader(peer.view, slot) + kChecksumHeaderOffset
                     : proto::SlotBody(peer.view, slot) + proto::kResultOffset;
  }

  // The packet carrying `sequence`, and the answer it wants.
  void Stamp(std::uint64_t sequence) {
    if (checksum_) {
      std::memcpy(packet_.data() + tail_, &sequence, sizeof(sequence));
      const std::uint32_t sum = Checksum(packet_.data() + tail_, 8, fillerState_);
      std::memcpy(expected_, &sum, sizeof(sum));
    } else {
      std::memcpy(packet_.data(), &sequence, sizeof(sequence));
      for (std::size_t i = 8; i < packet_.size(); ++i) packet_[i] = static_cast<std::uint8_t>(sequence + i);
    }
  }

  // Writes what the slot does not hold yet and publishes it: with
  // `checksum` only the last 8 bytes.
  void Publish(Peer& peer, std::uint32_t slot) const {
    if (checksum_) {
      std::memcpy(proto::SlotBody(peer.view, slot) + proto::kPacketOffset + tail_, packet_.data() + tail_, 8);
      WritePacket(peer, slot, packet_, 0, nullptr);
    } else {
      WritePacket(peer, slot, packet_, packet_.size(), nullptr);
    }
  }

  bool Answers(const std::uint8_t* answer, std::uint32_t length) const {
    const std::uint8_t* want = checksum_ ? expected_ : packet_.data();
    return length == AnswerBytes() && std::memcmp(answer, want, AnswerBytes()) == 0;
  }

 private:
  const bool checksum_;
  std::vector<std::uint8_t> packet_;
  const std::size_t tail_;
  std::uint32_t fillerState_ = kFnvBasis;
  std::uint8_t expected_[4] = {};
};

enum class EchoOutcome { kOk, kMismatch, kDropped, kTimedOut };

// One round trip of packet `sequence`; the time of an answered one in
// *latencyNs.
EchoOutcome EchoRound(Peer& peer, const EchoRequest& request, EchoPacket& packet, std::uint64_t sequence,
                      std::uint64_t* latencyNs) {
  const std::uint32_t slot = request.first + static_cast<std::uint32_t>(sequence % request.stride);
  packet.Stamp(sequence);
  std::uint8_t* answer = packet.AnswerArea(peer, slot);
  std::memset(answer, static_cast<int>(~sequence & 0xFF), packet.AnswerBytes());
  if (request.idleMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(request.idleMs));

  const auto start = std::chrono::steady_clock::now();
  packet.Publish(peer, slot);
  SetEvent(peer.handles.packetReady[slot]);
  const Result result = WaitResult(peer, slot, static_cast<DWORD>(request.timeoutMs));
  const auto end = std::chrono::steady_clock::now();

  if (result.wait != WAIT_OBJECT_0) return EchoOutcome::kTimedOut;
  if (result.state == proto::kStateDropped) return EchoOutcome::kDropped;
  if (!packet.Answers(answer, result.length)) return EchoOutcome::kMismatch;
  *latencyNs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
  return EchoOutcome::kOk;
}

struct EchoTally {
  unsigned long ok = 0, mismatches = 0, drops = 0, timeouts = 0;
  std::vector<std::uint64_t> latenciesNs;
};

std::string EchoReport(const EchoRequest& request, const EchoTally& tally) {
  std::vector<std::uint64_t> sorted = tally.latenciesNs;
  std::sort(sorted.begin(), sorted.end());
  std::ostringstream out;
  out << "{\"op\":\"echo\",\"count\":" << request.count << ",\"ok\":" << tally.ok
      << ",\"mismatches\":" << tally.mismatches << ",\"drops\":" << tally.drops << ",\"timeouts\":" << tally.timeouts
      << ",\"medianUs\":" << PercentileUs(sorted, 0.5) << ",\"p99Us\":" << PercentileUs(sorted, 0.99)
      << ",\"minUs\":" << (sorted.empty() ? 0 : sorted.front() / 1000.0)
      << ",\"maxUs\":" << (sorted.empty() ? 0 : sorted.back() / 1000.0);
  if (request.samples) {
    out << ",\"samplesNs\":[";
    for (std::size_t i = 0; i < tally.latenciesNs.size(); ++i) out << (i ? "," : "") << tally.latenciesNs[i];
    out << "]";
  }
  out << "}";
  return out.str();
}

void Echo(Peer& peer, std::istringstream& in) {
  EchoRequest request;
  const std::string error = ParseEcho(peer, in, &request);
  if (!error.empty()) return ReplyError(error);
  EchoPacket packet(peer, request);
  EchoTally tally;
  tally.latenciesNs.reserve(request.count);
  for (std::uint64_t sequence = 0; sequence < request.count; ++sequence) {
    std::uint64_t latencyNs = 0;
    switch (EchoRound(peer, request, packet, sequence, &latencyNs)) {
      case EchoOutcome::kOk:
        ++tally.ok;
        tally.latenciesNs.push_back(latencyNs);
        continue;
      case EchoOutcome::kMismatch: ++tally.mismatches; continue;
      case EchoOutcome::kDropped: ++tally.drops; continue;
      case EchoOutcome::kTimedOut:
        // The slot may still be ready or in the host's hands: stop here
        // rather than write over it.
        ++tally.timeouts;
        break;
    }
    break;
  }
  Reply(EchoReport(request, tally));
}

void Layout(Peer&, std::istringstream&) {
  std::ostringstream out;
  out << "{\"op\":\"layout\",\"regionHeaderSize\":" << proto::kRegionHeaderSize
      << ",\"slotCount\":" << proto::kSlotCount << ",\"slotHeaderSize\":" << proto::kSlotHeaderSize
      << ",\"slotBodySize\":" << proto::kSlotBodySize << ",\"slotStride\":" << proto::kSlotStride
      << ",\"regionSize\":" << proto::kRegionSize << ",\"generationOffset\":" << proto::kGenerationOffset
      << ",\"slotStateOffset\":" << proto::kSlotStateOffset << ",\"packetLengthOffset\":" << proto::kPacketLengthOffset
      << ",\"resultLengthOffset\":" << proto::kResultLengthOffset << ",\"packetOffset\":" << proto::kPacketOffset
      << ",\"resultOffset\":" << proto::kResultOffset << ",\"maxPacketBytes\":" << proto::kMaxPacketBytes
      << ",\"maxResultBytes\":" << proto::kMaxResultBytes << ",\"stateReady\":" << int(proto::kStateReady)
      << ",\"stateClaimed\":" << int(proto::kStateClaimed) << ",\"stateAnswered\":" << int(proto::kStateAnswered)
      << ",\"stateDropped\":" << int(proto::kStateDropped) << "}";
  Reply(out.str());
}

struct Command {
  const char* name;
  void (*run)(Peer&, std::istringstream&);
};

const Command kCommands[] = {
    {"layout", Layout},
    {"publish", Publish},
    {"wait", Wait},
    {"state", StoreState},
    {"generation", StoreGeneration},
    {"event", Event},
    {"flood", Flood},
    {"scribble", Scribble},
    {"exit-mid-packet", ExitMidPacket},
    {"inject-wait", InjectWait},
    {"echo", Echo},
#ifdef __linux__
    {"hostile", Hostile},
#endif
};

}  // namespace

int main(int argc, char** argv) {
  Peer peer;
  if (argc == 2 && std::strcmp(argv[1], "--count-bridge-mappings") == 0) {
    std::printf("%d\n", CountBridgeMappings());
    return 0;
  }
  if (!ParseArgs(argc, argv, &peer.handles) || !ReadChannel(&peer.handles)) {
    std::fputs(
        "usage: qhb_peer --mapping H --mapping-size BYTES --async-inject H\n"
        "                --slot0 PACKET_READY,RESULT_READY --slot1 PACKET_READY,RESULT_READY\n"
        "                [--go H] [--notify H]\n",
        stderr);
    std::fputs(kUsage, stderr);
    return 2;
  }
  peer.view = static_cast<std::uint8_t*>(
      MapViewOfFile(peer.handles.mapping, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(peer.handles.mappingSize)));
  if (peer.view == nullptr) {
    std::fprintf(stderr, "qhb_peer: MapViewOfFile failed (win32=%lu)\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  Reply("{\"op\":\"ready\",\"pid\":" + std::to_string(GetCurrentProcessId()) + "}");

  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream in(line);
    std::string command;
    if (!(in >> command)) continue;
    if (command == "exit") {
      Reply("{\"op\":\"bye\"}");
      break;
    }
    const auto found = std::find_if(std::begin(kCommands), std::end(kCommands),
                                    [&](const Command& c) { return command == c.name; });
    if (found == std::end(kCommands)) {
      ReplyError("unknown command " + command);
    } else {
      found->run(peer, in);
    }
  }
  UnmapViewOfFile(peer.view);
  return 0;
}
