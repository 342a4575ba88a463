/*
 * Checks the timing rules for announcing ready slots, using hand-written tick values in place of a
 * real clock or wait. A SlotNotice holds the generation, tick and outcome of a slot's last
 * announcement, and that record drives the rest: WaitTimeoutMs turns a pair of notices into a
 * sleep, DueInSweep decides whether to announce again, and RecordAnnouncement stores the attempt.
 * The first tests take these functions one at a time from tables, and a later one chains them in a
 * simulated loop. The last carries a timer's due time from step to step, so the order of its rows
 * matters.
 */
#include "hot_bridge/announce_schedule.h"

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace qhb::announce;

// Ticks just below this value make elapsed time cross zero. Unsigned subtraction still gives the
// true distance: from kMax - 2 to 3 is 6 ms.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The default generation 7 matches the 7 passed in the sweep table, so a row tests a new
// generation just by passing 8 or 9.
SlotNotice Queued(std::uint64_t tick, std::uint64_t generation = 7) { return {generation, tick, true}; }
SlotNotice Full(std::uint64_t tick, std::uint64_t generation = 7) { return {generation, tick, false}; }

// A queued notice falls due 8 ms after its tick and a refused one after 1 ms; the earlier slot
// wins, 250 is the wait with nothing outstanding and 1 the floor. For example, ticks 1000 and 1004
// seen at 1005 leave 3 and 7, so the result is 3. A clock 5 behind the record wraps to a huge
// elapsed time, hence 1 rather than a long wait.
TEST(WaitTimeoutMs, CountsDownToTheEarliestDueAnnouncement) {
  const struct {
    const char* what;
    SlotNotice slot0;
    SlotNotice slot1;
    std::uint64_t now;
    std::uint32_t timeout;
  } cases[] = {
      {"nothing outstanding", {}, {}, 5000, 250},
      {"queued just now", Queued(1000), {}, 1000, 8},
      {"queued 3 ms ago", Queued(1000), {}, 1003, 5},
      {"queued 7 ms ago", Queued(1000), {}, 1007, 1},
      {"due exactly now waits 1, not 0", Queued(1000), {}, 1008, 1},
      {"long overdue", Queued(1000), {}, 90000, 1},
      {"refused as full just now", Full(1000), {}, 1000, 1},
      {"refused as full long ago", Full(1000), {}, 1500, 1},
      {"the earlier of two slots", Queued(1000), Queued(1004), 1005, 3},
      {"a full queue retry beats a re-announcement", Queued(1000), Full(1005), 1005, 1},
      {"queued across the wrap of the tick", Queued(kMax - 2), {}, 3, 2},
      {"a tick older than the record reads as overdue", Queued(1005), {}, 1000, 1},
      {"an idle slot beside an outstanding one", {}, Queued(1000), 1002, 6},
  };
  for (const auto& c : cases) {
    const std::array<SlotNotice, 2> notices{c.slot0, c.slot1};
    EXPECT_EQ(WaitTimeoutMs(notices, c.now), c.timeout) << c.what;
  }
}

// For an unchanged generation the notice must come back untouched even when due, because storing
// the new attempt is left to RecordAnnouncement. A changed generation resets tick and outcome,
// which makes the slot due whatever was recorded before.
TEST(DueInSweep, RepeatsAfterTheIntervalAndAtOnceForANewGeneration) {
  const struct {
    const char* what;
    SlotNotice before;
    std::uint64_t generation;
    std::uint64_t now;
    bool due;
    SlotNotice after;
  } cases[] = {
      {"idle slot found ready", {}, 0, 500, true, {}},
      {"queued 7 ms ago", Queued(1000), 7, 1007, false, Queued(1000)},
      {"queued 8 ms ago", Queued(1000), 7, 1008, true, Queued(1000)},
      {"refused as full in this very tick", Full(1000), 7, 1000, false, Full(1000)},
      {"refused as full 1 ms ago", Full(1000), 7, 1001, true, Full(1000)},
      {"new generation right after a queued notice", Queued(1000), 8, 1000, true, {8, 0, false}},
      {"new generation right after a full queue", Full(1000), 9, 1000, true, {9, 0, false}},
      {"queued across the wrap, 8 ms elapsed", Queued(kMax - 3), 7, 4, true, Queued(kMax - 3)},
      {"queued across the wrap, 6 ms elapsed", Queued(kMax - 1), 7, 4, false, Queued(kMax - 1)},
  };
  for (const auto& c : cases) {
    // DueInSweep may rewrite the notice it is given, so it works on a copy of the table's const
    // row.
    SlotNotice notice = c.before;
    EXPECT_EQ(DueInSweep(notice, c.generation, c.now), c.due) << c.what;
    EXPECT_EQ(notice.seenGeneration, c.after.seenGeneration) << c.what;
    EXPECT_EQ(notice.lastPostTick, c.after.lastPostTick) << c.what;
    EXPECT_EQ(notice.lastPostQueued, c.after.lastPostQueued) << c.what;
  }
}

// The second record differs from the first in all three fields, so a field left stale would show.
TEST(SlotNotice, RecordsEachAttemptAndClearsWhenNotReady) {
  SlotNotice notice;
  RecordAnnouncement(notice, PostSlotReadyResult::Queued, 42, 1000);
  EXPECT_EQ(notice.seenGeneration, 42u);
  EXPECT_EQ(notice.lastPostTick, 1000u);
  EXPECT_TRUE(notice.lastPostQueued);
  RecordAnnouncement(notice, PostSlotReadyResult::QueueFull, 43, 1010);
  EXPECT_EQ(notice.seenGeneration, 43u);
  EXPECT_EQ(notice.lastPostTick, 1010u);
  EXPECT_FALSE(notice.lastPostQueued);
  ClearNotice(notice);
  EXPECT_EQ(notice.seenGeneration, 0u);
  EXPECT_EQ(notice.lastPostTick, 0u);
  EXPECT_FALSE(notice.lastPostQueued);
}

// Plays the watcher's part for one slot that stays ready and unclaimed: each
// wait runs its full time-out, each sweep announces what is due, and the
// host answers with a scripted sequence of results.
std::vector<std::uint64_t> AnnouncementTicks(std::uint64_t start, std::uint64_t generation,
                                             const std::vector<PostSlotReadyResult>& results) {
  // The second slot stays idle throughout, so the waits depend on the first alone.
  std::array<SlotNotice, 2> notices{};
  std::vector<std::uint64_t> ticks;
  // The packet-ready event announces at once.
  RecordAnnouncement(notices[0], results[0], generation, start);
  ticks.push_back(start);
  std::uint64_t now = start;
  // Needs at least one scripted result, as the first is used before the loop. The loop ends
  // because a wait is at least 1 ms, so time advances even when a sweep finds nothing due.
  while (ticks.size() < results.size()) {
    now += WaitTimeoutMs(notices, now);
    if (!DueInSweep(notices[0], generation, now)) continue;
    // The count of ticks so far is also the index of the next unused result, so an announcement
    // must be recorded before its tick is pushed.
    RecordAnnouncement(notices[0], results[ticks.size()], generation, now);
    ticks.push_back(now);
  }
  return ticks;
}

TEST(AnnouncementSchedule, AnUnclaimedSlotIsAnnouncedEvery8MsAndRetried1MsAfterAFullQueue) {
  using R = PostSlotReadyResult;
  EXPECT_EQ(AnnouncementTicks(1000, 5, {R::Queued, R::Queued, R::Queued}),
            (std::vector<std::uint64_t>{1000, 1008, 1016}));
  // The refusals at 1008 and 1009 bring retries 1 ms later; the one at 1010 is queued, so the next
  // comes 8 ms on, at 1018.
  EXPECT_EQ(AnnouncementTicks(1000, 5, {R::Queued, R::QueueFull, R::QueueFull, R::Queued, R::Queued}),
            (std::vector<std::uint64_t>{1000, 1008, 1009, 1010, 1018}));
  // Eight past kMax - 4 wraps to 3.
  EXPECT_EQ(AnnouncementTicks(kMax - 4, 5, {R::Queued, R::Queued}), (std::vector<std::uint64_t>{kMax - 4, 3}));
}

TEST(AnnouncementSchedule, AClaimedSlotGoesBackToTheLongestWait) {
  std::array<SlotNotice, 2> notices{};
  RecordAnnouncement(notices[1], PostSlotReadyResult::Queued, 3, 2000);
  EXPECT_EQ(WaitTimeoutMs(notices, 2000), 8u);
  ClearNotice(notices[1]);  // the sweep found it claimed
  // Had the notice stayed, 8 ms would have elapsed and the wait would be 1.
  EXPECT_EQ(WaitTimeoutMs(notices, 2008), 250u);
}

}  // namespace

namespace {

// A loop's sweep timer, scripted: each step is what the loop does at `now`
// (a wake-up that announced or saw a claim, or the timer firing, which
// leaves it stopped), the notices after it, and whether the timer is
// restarted and for when.
TEST(SweepSooner, RestartsTheTimerOnlyWhenTheNextSweepComesSooner) {
  const struct {
    const char* what;
    std::uint64_t now;
    bool timerFired;
    SlotNotice slot0;
    SlotNotice slot1;
    bool restart;
    std::uint64_t due;
  } steps[] = {
      {"started: the longest wait", 1000, false, {}, {}, true, 1250},
      {"a packet claimed in its callback changes nothing", 1001, false, {}, {}, false, 1251},
      {"a packet left unclaimed wants its re-announcement", 1002, false, Queued(1002), {}, true, 1010},
      {"the other slot claimed meanwhile keeps that time", 1005, false, Queued(1002), {}, false, 1010},
      {"the sweep re-announced it: 8 ms on", 1010, true, Queued(1010), {}, true, 1018},
      {"a second unclaimed packet falls due later", 1012, false, Queued(1010), Queued(1012), false, 1018},
      {"both claimed by the sweep's time: the longest wait again", 1018, true, {}, {}, true, 1268},
  };
  std::uint64_t armed = 0;
  for (const auto& step : steps) {
    // Zero stands for a stopped timer, so the next due time counts as sooner whatever it is.
    if (step.timerFired) armed = 0;
    const std::array<SlotNotice, 2> notices{step.slot0, step.slot1};
    // The due time is checked on rows without a restart too, so SweepSooner must fill it in either
    // way.
    std::uint64_t due = 0;
    // A restart needs a strictly earlier time: at 1005 the notice from 1002 falls due at 1010,
    // equal to the armed time, so the timer is left running.
    EXPECT_EQ(SweepSooner(notices, step.now, armed, &due), step.restart) << step.what;
    EXPECT_EQ(due, step.due) << step.what;
    // Without a restart the old time stays armed: at 1001 the computed 1251 is dropped and 1250
    // kept.
    if (step.restart) armed = due;
  }
}

}  // namespace
