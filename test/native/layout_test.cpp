#include "hot_bridge/layout.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace qhb::layout;

TEST(SlotHeaderAt, BoundsEachHeaderAgainstTheMappingSize) {
  std::vector<std::uint8_t> region(0xC0100);
  void* view = region.data();
  const struct {
    // A header must fit whole: slot 0's starts at 64 and takes 96 bytes, so 160 is the first size
    // that holds it; slot 1's starts at 393376, so 393472 is.
    std::uint64_t mappingSize;
    bool slot0;
    bool slot1;
  } cases[] = {
      {1, false, false},     {159, false, false},  {160, true, false},
      {393471, true, false}, {393472, true, true}, {0xC0100, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SlotHeaderAt(view, c.mappingSize, 0) != nullptr, c.slot0) << c.mappingSize;
    EXPECT_EQ(SlotHeaderAt(view, c.mappingSize, 1) != nullptr, c.slot1) << c.mappingSize;
    EXPECT_EQ(SlotHeaderAt(view, c.mappingSize, 2), nullptr);
    EXPECT_EQ(SlotHeaderAt(nullptr, c.mappingSize, 0), nullptr);
  }
  EXPECT_EQ(SlotHeaderAt(view, 0xC0100, 0), region.data() + 0x40);
  EXPECT_EQ(SlotHeaderAt(view, 0xC0100, 1), region.data() + 0x600A0);
}

TEST(SlotState, ReadsFieldsAtTheirOffsetsAndSwapsOnlyFromReady) {
  alignas(8) std::uint8_t header[kSlotHeaderSize] = {};
  for (std::size_t i = 0; i < 8; ++i) header[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
  EXPECT_EQ(LoadGeneration(header), 0x8877665544332211u);

  const struct {
    std::uint8_t before;
    std::uint8_t to;
    bool swapped;
    std::uint8_t after;
  } cases[] = {
      {1, 2, true, 2}, {1, 4, true, 4}, {0, 2, false, 0}, {2, 4, false, 2}, {3, 2, false, 3}, {4, 2, false, 4},
  };
  for (const auto& c : cases) {
    header[27] = c.before;
    EXPECT_EQ(SwapSlotStateFromReady(header, c.to), c.swapped) << int(c.before);
    EXPECT_EQ(qhb_read_state(header), c.after);
    EXPECT_EQ(header[26], 0);
    EXPECT_EQ(header[28], 0);
  }
}

}  // namespace
