// The C peer library's reading of the line the host's hand-over channel
// carries (Windows), over any bytes: a line it takes prints back as exactly
// those bytes, and one it refuses leaves the values as they were.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "fuzz_input.h"
#include "qhb_peer.h"

// The six values of the line, as qhb_parse_channel_line takes them.
constexpr std::size_t kValues = 6;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qhb::fuzz::Input input(data, size);
  const std::vector<unsigned char> bytes = input.Rest();
  constexpr std::uint64_t kUntouched = 0xa5a5a5a5a5a5a5a5u;
  std::uint64_t values[kValues];
  for (auto& value : values) value = kUntouched;
  const int result = qhb_parse_channel_line(reinterpret_cast<const char*>(bytes.data()), bytes.size(), values);
  if (result != QHB_OK) {
    QHB_FUZZ_CHECK(result == QHB_NO_CHANNEL);
    for (const auto value : values) QHB_FUZZ_CHECK(value == kUntouched);
    return 0;
  }
  std::string printed;
  for (std::size_t i = 0; i < kValues; ++i) {
    char field[24];
    std::snprintf(field, sizeof field, "%" PRIu64 "%c", values[i], i + 1 < kValues ? ' ' : '\n');
    printed += field;
  }
  QHB_FUZZ_CHECK(printed == std::string(bytes.begin(), bytes.end()));
  return 0;
}
