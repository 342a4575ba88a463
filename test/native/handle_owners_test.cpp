/*
 * Checks the record of which owner may close a handle value. Owners are made as sets or holders;
 * values enter through Adopt or TakeOver and leave through CloseOwned, GiveBack or Release.
 * Closing is watched through a callback that writes the value to a list, so plain numbers serve
 * and no real handle is needed. The fixture empties that list before a test and clears the record
 * after it.
 */
#include "platform/library/handle_owners.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qhb::library::HandleOwners;
using Take = HandleOwners::Take;
using Back = HandleOwners::Back;

// RecordClose is a plain function and cannot reach the fixture, so the list lives outside it and
// outlasts a test.
std::vector<std::uint64_t> closed;
void RecordClose(std::uint64_t value) { closed.push_back(value); }

class HandleOwnersTest : public ::testing::Test {
 protected:
  void SetUp() override { closed.clear(); }
  void TearDown() override { owners.Clear(); }

  // Checks the set reported through the out parameter along with the result. The default 0 fits
  // both a value taken from nobody and a refusal.
  Take TakeOver(HandleOwners::Owner holder, std::uint64_t value, HandleOwners::Owner expectedSet = 0) {
    // A nonzero start shows that TakeOver writes the parameter even when there is no set to
    // report: left alone, 12345 would fail against 0.
    HandleOwners::Owner fromSet = 12345;
    const Take result = owners.TakeOver(holder, value, &fromSet);
    EXPECT_EQ(fromSet, expectedSet) << "value " << value;
    return result;
  }

  HandleOwners owners;
};

TEST_F(HandleOwnersTest, ASecondHolderIsRefusedAndChangesNothing) {
  // Each row: what the value was before the second holder asked.
  const struct {
    const char* what;
    bool fromSet;
  } cases[] = {{"a value nobody had", false}, {"a set's value", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    closed.clear();
    const auto set = owners.NewOwner(true);
    const auto first = owners.NewOwner(false);
    const auto second = owners.NewOwner(false);
    if (c.fromSet) owners.Adopt(set, 7);
    EXPECT_EQ(TakeOver(first, 7, c.fromSet ? set : 0), c.fromSet ? Take::kFromSet : Take::kTaken);
    EXPECT_EQ(TakeOver(second, 7), Take::kRefused);
    EXPECT_TRUE(owners.Owns(first, 7));
    EXPECT_FALSE(owners.CloseOwned(second, 7, RecordClose));
    EXPECT_FALSE(owners.CloseOwned(set, 7, RecordClose)) << "the set gave it away";
    EXPECT_TRUE(closed.empty());
    EXPECT_TRUE(owners.CloseOwned(first, 7, RecordClose));
    EXPECT_EQ(closed, std::vector<std::uint64_t>{7});
    // The close takes 7 out of the record, so the next row can use it again.
    EXPECT_EQ(owners.Count(), 0u);
  }
}

TEST_F(HandleOwnersTest, AValueIsClosedOnceByItsOwnerWhateverTheCallsAfter) {
  const auto holder = owners.NewOwner(false);
  EXPECT_EQ(TakeOver(holder, 4), Take::kTaken);
  // Taking again what the holder already has is no refusal and adds no second entry, so a single
  // close ends it.
  EXPECT_EQ(TakeOver(holder, 4), Take::kTaken) << "one value given for two options";
  EXPECT_EQ(owners.Count(), 1u);
  EXPECT_TRUE(owners.CloseOwned(holder, 4, RecordClose));
  EXPECT_FALSE(owners.CloseOwned(holder, 4, RecordClose));
  EXPECT_EQ(closed, std::vector<std::uint64_t>{4});
}

TEST_F(HandleOwnersTest, GivingBackReturnsEachValueToWhereItCameFrom) {
  const auto set = owners.NewOwner(true);
  const auto holder = owners.NewOwner(false);
  const auto later = owners.NewOwner(false);
  owners.Adopt(set, 3);
  ASSERT_EQ(TakeOver(holder, 3, set), Take::kFromSet);
  ASSERT_EQ(TakeOver(holder, 9), Take::kTaken);
  // 3 goes back to the set named in the call; 9, given back with 0 for the set, becomes nobody's.
  EXPECT_EQ(owners.GiveBack(holder, 3, set), Back::kBack);
  EXPECT_EQ(owners.GiveBack(holder, 9, 0), Back::kBack);
  // The set's again, and the caller's raw value nobody's: a later holder may
  // take both, and nothing was closed on the way.
  EXPECT_TRUE(owners.Owns(set, 3));
  EXPECT_FALSE(owners.Owns(holder, 9));
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(TakeOver(later, 9), Take::kTaken);
  EXPECT_TRUE(owners.CloseOwned(set, 3, RecordClose));
  EXPECT_EQ(closed, std::vector<std::uint64_t>{3});
}

TEST_F(HandleOwnersTest, AValueGivenBackToAGoneSetStaysWithTheHolder) {
  const auto set = owners.NewOwner(true);
  const auto holder = owners.NewOwner(false);
  owners.Adopt(set, 5);
  ASSERT_EQ(TakeOver(holder, 5, set), Take::kFromSet);
  owners.Retire(set);
  // There is no set left to return 5 to, and the answer tells the caller that closing it is still
  // the holder's duty.
  EXPECT_EQ(owners.GiveBack(holder, 5, set), Back::kSetGone);
  EXPECT_TRUE(owners.CloseOwned(holder, 5, RecordClose));
  EXPECT_EQ(closed, std::vector<std::uint64_t>{5});
}

TEST_F(HandleOwnersTest, GivingBackWhatAnotherOwnerNowHasChangesNothing) {
  const auto holder = owners.NewOwner(false);
  const auto set = owners.NewOwner(true);
  ASSERT_EQ(TakeOver(holder, 6), Take::kTaken);
  ASSERT_TRUE(owners.CloseOwned(holder, 6, RecordClose));
  owners.Adopt(set, 6);  // the system gave the number out again
  // The holder's claim ended with its close, so this late call must not take the reused number
  // from the set.
  EXPECT_EQ(owners.GiveBack(holder, 6, 0), Back::kBack);
  EXPECT_TRUE(owners.Owns(set, 6));
}

TEST_F(HandleOwnersTest, ANumberTheSystemGivesOutAgainBelongsToItsNewSetAlone) {
  // A holder that never closed 8 (its handle was closed behind its back) and
  // a set that has just been given 8 by the system: the record is the set's.
  const auto stale = owners.NewOwner(false);
  const auto set = owners.NewOwner(true);
  ASSERT_EQ(TakeOver(stale, 8), Take::kTaken);
  // Adopt overrides the older record. Otherwise a late close by the stale holder would hit the
  // set's new handle.
  owners.Adopt(set, 8);
  EXPECT_FALSE(owners.CloseOwned(stale, 8, RecordClose));
  EXPECT_TRUE(closed.empty());
  EXPECT_TRUE(owners.Owns(set, 8));
}

TEST_F(HandleOwnersTest, ASetReleasesAllOfItsValuesOrNone) {
  const auto set = owners.NewOwner(true);
  const auto holder = owners.NewOwner(false);
  const auto later = owners.NewOwner(false);
  for (std::uint64_t v : {3, 4, 5}) owners.Adopt(set, v);
  ASSERT_EQ(TakeOver(holder, 4, set), Take::kFromSet);
  const std::uint64_t values[] = {3, 4, 5};
  // The answer is the position of the first value that is not the set's, here 4 at index 1, and
  // nothing is released. When the whole list is released it is the count, as with the 2 below.
  EXPECT_EQ(owners.Release(set, values, 3), 1u) << "4 is the holder's";
  EXPECT_TRUE(owners.Owns(set, 3));
  EXPECT_TRUE(owners.Owns(set, 5));
  EXPECT_TRUE(owners.Owns(holder, 4));

  const std::uint64_t kept[] = {3, 5};
  EXPECT_EQ(owners.Release(set, kept, 2), 2u);
  EXPECT_FALSE(owners.CloseOwned(set, 3, RecordClose)) << "released: no longer the set's to close";
  EXPECT_EQ(owners.Release(set, kept, 2), 0u) << "released twice";
  // The list starts at 4, which the holder does own, so the 0 comes from its being no set.
  EXPECT_EQ(owners.Release(holder, values + 1, 1), 0u) << "a holder's values never pass on";
  EXPECT_EQ(TakeOver(later, 3), Take::kTaken) << "nobody's: the first holder to ask";
  EXPECT_EQ(TakeOver(holder, 3), Take::kRefused);
  EXPECT_TRUE(closed.empty());
}

TEST_F(HandleOwnersTest, OwnersAreDistinctAndTellSetsFromHolders) {
  const auto a = owners.NewOwner(true);
  const auto b = owners.NewOwner(false);
  const auto c = owners.NewOwner(true);
  // 0 stands for "no set" in TakeOver and GiveBack, so an owner must not get it.
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, c);
  EXPECT_TRUE(HandleOwners::IsSet(a));
  EXPECT_FALSE(HandleOwners::IsSet(b));
  EXPECT_TRUE(HandleOwners::IsSet(c));
}

}  // namespace
