// The waiter's spin check: the processors the process may run on, counted
// from the affinity mask within one group and across all groups where the
// mask says nothing (0: threads in several groups) or cannot be read.
#include "hot_bridge/spin_policy.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* what;
  bool maskRead;
  std::uint64_t processMask;
  std::uint32_t activeProcessors;
  bool spinMayPay;
};

TEST(SpinPolicy, CountsProcessorsAcrossGroupsWhereTheMaskSaysNothing) {
  const Case cases[] = {
      {"one CPU in the mask, many in the system", true, 0x1, 128, false},
      {"one high CPU in the mask", true, std::uint64_t{1} << 63, 8, false},
      {"two CPUs in the mask", true, 0x5, 2, true},
      {"a full group of 64", true, ~std::uint64_t{0}, 64, true},
      // Windows 11 / Server 2022 with more than 64 logical processors.
      {"mask 0: threads in several groups", true, 0x0, 128, true},
      {"mask 0 and only one processor counted", true, 0x0, 1, false},
      {"mask 0 and the count failed", true, 0x0, 0, false},
      {"mask not read, several processors", false, 0x0, 4, true},
      {"mask not read, one processor", false, 0x0, 1, false},
      {"mask not read, whatever it holds", false, 0x3, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qhb::SpinMayPay(c.maskRead, c.processMask, c.activeProcessors), c.spinMayPay) << c.what;
  }
}

}  // namespace
