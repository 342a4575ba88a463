// The C peer library's reading of what its host gives it: handle values on
// the command line (strict decimal, pairs for the slots), and a mapping of
// any size whose slot headers hold what the host wrote there. A value it
// takes reads back as the text it was given; a result it points at lies
// inside the mapping.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "fuzz_input.h"
#include "qhb_peer.h"

namespace {

// The last text given for `key` (a pair's `part` 0 or 1), or nullptr.
const char* LastGiven(const std::vector<std::string>& args, const char* key, int part, std::string& text) {
  const char* found = nullptr;
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == key) {
      text = args[i + 1];
      if (part >= 0) {
        const std::size_t comma = text.find(',');
        text = part == 0 ? text.substr(0, comma) : text.substr(comma + 1);
      }
      found = text.c_str();
      ++i;
    } else if (args[i] == "--mapping" || args[i] == "--mapping-size" || args[i] == "--async-inject" ||
               args[i] == "--slot0" || args[i] == "--slot1") {
      ++i;
    }
  }
  return found;
}

void CheckValue(const std::vector<std::string>& args, const char* key, int part, std::uint64_t value) {
  std::string text;
  QHB_FUZZ_CHECK(LastGiven(args, key, part, text) != nullptr);
  char printed[24];
  std::snprintf(printed, sizeof printed, "%" PRIu64, value);
  QHB_FUZZ_CHECK(text == printed);
}

void FuzzArguments(qhb::fuzz::Input& input) {
  std::vector<unsigned char> bytes = input.Rest();
  std::vector<std::string> args{"peer"};
  std::string current;
  for (const unsigned char c : bytes) {
    if (c == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(c));
    }
  }
  args.push_back(current);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  qhb_peer_handles handles;
  if (qhb_handles_from_args(&handles, static_cast<int>(argv.size()), argv.data()) != QHB_OK) return;
  CheckValue(args, "--mapping", -1, handles.mapping);
  CheckValue(args, "--mapping-size", -1, handles.mapping_size);
  CheckValue(args, "--async-inject", -1, handles.async_inject);
  CheckValue(args, "--slot0", 0, handles.packet_ready[0]);
  CheckValue(args, "--slot0", 1, handles.result_ready[0]);
  CheckValue(args, "--slot1", 0, handles.packet_ready[1]);
  CheckValue(args, "--slot1", 1, handles.result_ready[1]);
}

void FuzzRegion(qhb::fuzz::Input& input) {
  // Sizes around each slot's header and body, up to the whole region.
  const std::uint64_t mappingSize = input.Take<std::uint32_t>() % (QHB_REGION_SIZE + 64);
  std::vector<std::uint8_t> view(mappingSize);
  const std::vector<unsigned char> headers = input.Rest();
  for (unsigned slot = 0; slot < QHB_SLOT_COUNT; ++slot) {
    const std::uint64_t at = QHB_SLOT_OFFSET(slot);
    for (std::size_t i = 0; i < QHB_SLOT_HEADER_SIZE && at + i < mappingSize && i < headers.size(); ++i) {
      view[at + i] = headers[i] ^ static_cast<unsigned char>(slot);
    }
  }
  qhb_peer peer{};
  peer.view = view.empty() ? nullptr : view.data();
  peer.handles.mapping_size = mappingSize;
  for (unsigned slot = 0; slot <= QHB_SLOT_COUNT; ++slot) {
    (void)qhb_peer_slot_state(&peer, slot);
    const std::uint32_t room = qhb_peer_packet_room(&peer, slot);
    if (room != 0) QHB_FUZZ_CHECK(qhb_slot_body(&peer, slot) + QHB_PACKET_OFFSET + room <= view.data() + view.size());
    std::uint32_t length = 0;
    const std::uint8_t* result = qhb_peer_result(&peer, slot, &length);
    if (result == nullptr) continue;
    QHB_FUZZ_CHECK(length <= QHB_MAX_RESULT_BYTES);
    if (length != 0) QHB_FUZZ_CHECK(result + length <= view.data() + view.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qhb::fuzz::Input input(data, size);
  if (input.Take<std::uint8_t>() & 1) {
    FuzzRegion(input);
  } else {
    FuzzArguments(input);
  }
  return 0;
}
