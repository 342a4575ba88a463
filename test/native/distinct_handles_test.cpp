/*
 * Runs qhb::DistinctHandles over a table of handle lists and compares each result, order included,
 * with the list expected: repeats dropped after their first appearance, nulls dropped altogether,
 * an empty list left empty. The values are plain numbers cast to HANDLE; nothing here opens or
 * closes them.
 */
#include "hot_bridge/distinct_handles.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

HANDLE H(std::uintptr_t value) { return reinterpret_cast<HANDLE>(value); }

TEST(DistinctHandles, EachValueOnceInTheOrderFirstSeen) {
  const struct {
    const char* what;
    std::vector<HANDLE> taken;
    std::vector<HANDLE> closed;
  } cases[] = {
      {"all different", {H(3), H(4), H(5), H(6), H(7), H(8), H(9)}, {H(3), H(4), H(5), H(6), H(7), H(8), H(9)}},
      {"one event for all five", {H(3), H(4), H(4), H(4), H(4), H(4), H(9)}, {H(3), H(4), H(9)}},
      {"both result-ready alike", {H(3), H(4), H(5), H(6), H(7), H(7), H(9)}, {H(3), H(4), H(5), H(6), H(7), H(9)}},
      {"mapping also an event", {H(3), H(3), H(5), H(6), H(7), H(8), H(9)}, {H(3), H(5), H(6), H(7), H(8), H(9)}},
      {"nulls left out", {H(3), nullptr, nullptr}, {H(3)}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(qhb::DistinctHandles(c.taken), c.closed) << c.what;
}

}  // namespace
