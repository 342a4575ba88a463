// The host's channel line as the C peer library reads it: six strict
// decimal values, one space after each but the last, a newline ending the
// range; nothing read outside the range it is given.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "qhb_peer.h"

namespace {

// Parses `text` from a buffer of exactly its size, so that AddressSanitizer
// catches a read past the range.
int Parse(const std::string& text, std::array<std::uint64_t, 6>& values) {
  auto bytes = std::make_unique<char[]>(text.size() == 0 ? 1 : text.size());
  if (!text.empty()) std::memcpy(bytes.get(), text.data(), text.size());
  return qhb_parse_channel_line(bytes.get(), text.size(), values.data());
}

TEST(ChannelLine, TakesSixValuesInOrder) {
  std::array<std::uint64_t, 6> values{};
  ASSERT_EQ(Parse("1 22 333 4 18446744073709551615 6\n", values), QHB_OK);
  EXPECT_EQ(values, (std::array<std::uint64_t, 6>{1, 22, 333, 4, 18446744073709551615u, 6}));
}

TEST(ChannelLine, RefusesEveryOtherLineAndLeavesTheValues) {
  const char* const refused[] = {
      "",                 // nothing
      "1 2 3 4 5 6",      // no newline
      "1 2 3 4 5\n",      // five values
      "1 2 3 4 5 6 7\n",  // seven
      "1 2 3 4 5 6\n\n",  // something after the newline
      "1 2 3 4 5 6\nx",
      "1  2 3 4 5 6\n",  // an empty field
      " 1 2 3 4 5 6\n",
      "1 2 3 4 5 6 \n",                    // a space before the newline
      "0 2 3 4 5 6\n",                     // zero
      "01 2 3 4 5 6\n",                    // a leading zero
      "+1 2 3 4 5 6\n",                    // a sign
      "1 2 3 4 5 0x6\n",                   // a prefix
      "1 2 3 4 5 18446744073709551616\n",  // 2^64
      "1 2 3 4 5 99999999999999999999\n",
      "1\t2 3 4 5 6\n",  // another separator
      "1 2 3 4 5 6\r\n",
  };
  for (const char* text : refused) {
    std::array<std::uint64_t, 6> values{7, 7, 7, 7, 7, 7};
    EXPECT_EQ(Parse(text, values), QHB_NO_CHANNEL) << '"' << text << '"';
    EXPECT_EQ(values, (std::array<std::uint64_t, 6>{7, 7, 7, 7, 7, 7})) << '"' << text << '"';
  }
}

TEST(ChannelLine, ANulInsideTheRangeIsNoDigit) {
  std::array<std::uint64_t, 6> values{};
  const std::string text("1 2 3\0 4 5 6\n", 13);
  EXPECT_EQ(Parse(text, values), QHB_NO_CHANNEL);
  EXPECT_EQ(qhb_parse_channel_line(nullptr, 0, values.data()), QHB_NO_CHANNEL);
}

}  // namespace
