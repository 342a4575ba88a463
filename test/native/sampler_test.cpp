// The sampling thread's rules, driven by a scripted clock and scripted probe
// outcomes: the start-up phase, each transition of the source state machine,
// what a cycle publishes, and the wait between cycles.
#include "rtt/sampler.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qhb {
namespace {

constexpr std::uint32_t kNotFound = 1168;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kTimedOut = 11010;
constexpr std::uint32_t kAborted = 995;

// Nanoseconds in a millisecond: the scripted clock counts nanoseconds, the scripts and the log
// milliseconds.
constexpr std::uint64_t kMs = 1'000'000;

ProbeResult Sample(std::uint32_t rttMs, SampleSource source) { return {rttMs, 0, source}; }
// A code of 0 is allowed: it stands for a read that brought neither a sample nor an error.
ProbeResult Failure(std::uint32_t code, SampleSource source) { return {kNoSample, code, source}; }

enum class Call { Enable, Read, Echo, Sleep };

// What could be seen just before a call took effect. The fields hold what earlier calls left, so a
// code stored by the first read shows up in the entry of the second.
struct Logged {
  Call call;
  std::uint64_t atMs;
  SourceState state;
  std::uint32_t attempts;
  std::uint32_t lastError;
  SampleSource source;
};

// Not found with code 0 is a search that failed without a reason; it must leave the stored code as
// it was.
struct EnableOutcome {
  bool found;
  std::uint32_t code;
};

// A clock that moves only when the sampler sleeps or a probe takes time, and
// probes that answer from scripts (then with a fixed answer).
class ScriptedWorld : public SamplerWorld {
 public:
  explicit ScriptedWorld(SampleRecord& record) : record_(record) {}

  std::deque<EnableOutcome> enables;
  // Without a script each search fails, so a start-up phase left at the defaults runs to its
  // deadline.
  EnableOutcome enableAfterScript{false, kNotFound};
  std::deque<ProbeResult> reads;
  ProbeResult readAfterScript = Sample(4, SampleSource::Estats);
  std::deque<ProbeResult> echoes;
  ProbeResult echoAfterScript = Sample(0, SampleSource::Icmp);
  std::uint32_t probeMs = 0;      // how long each probe call takes
  std::uint32_t oversleepMs = 0;  // how much longer than asked each sleep lasts
  std::uint32_t earlyWakeMs = 0;  // how much shorter than asked a longer sleep lasts
  // The count goes up before a cycle's probe and is checked when its wait begins, so 3 gives three
  // full cycles but only two waits that sleep.
  std::uint32_t stopAtAttempts = 3;
  std::uint64_t stopAtMs = UINT64_MAX;
  // Drive sets this before Run, because Note reads the state through it on each logged call.
  const Sampler* sampler = nullptr;
  std::vector<Logged> log;
  std::vector<std::uint32_t> sleeps;  // as asked for

  std::uint64_t NowNs() override { return now_; }
  void SleepMs(std::uint32_t milliseconds) override {
    // Logged before the clock moves, so the entry carries the time the sleep began.
    Note(Call::Sleep);
    sleeps.push_back(milliseconds);
    // Only a sleep longer than earlyWakeMs is cut, which keeps the clock moving: with 40, a
    // request for 100 lasts 60, and the request for the remaining 40 lasts all 40.
    const std::uint32_t slept = milliseconds > earlyWakeMs ? milliseconds - earlyWakeMs : milliseconds;
    // The sum is formed in 32 bits before it is widened, so an interval of 0xFFFFFFFF needs
    // oversleepMs at 0.
    now_ += std::uint64_t{slept + oversleepMs} * kMs;
  }
  bool StopRequested() override {
    // A stop limit that is not reached, say because attempts are not counted, becomes a failed
    // test instead of an endless run.
    if (log.size() > 100000) {
      ADD_FAILURE() << "the sampler does not stop";
      return true;
    }
    // Start-up leaves the attempt count at 0, so there only stopAtMs can end a run. Its default
    // wraps in the multiplication to 2^64 - 1,000,000 ns, still far beyond the times these scripts
    // reach.
    return record_.Attempts() >= stopAtAttempts || now_ >= stopAtMs * kMs;
  }
  bool EnableEstats(std::uint32_t& errorCode) override {
    EXPECT_EQ(errorCode, 0u) << "the error code is cleared before each attempt";
    Note(Call::Enable);
    const EnableOutcome outcome = Next(enables, enableAfterScript);
    errorCode = outcome.code;
    return outcome.found;
  }
  ProbeResult ReadEstatsRtt() override {
    Note(Call::Read);
    return Next(reads, readAfterScript);
  }
  ProbeResult SendEcho() override {
    Note(Call::Echo);
    return Next(echoes, echoAfterScript);
  }

  std::vector<std::uint64_t> TimesOf(Call call) const {
    std::vector<std::uint64_t> times;
    for (const auto& entry : log) {
      if (entry.call == call) times.push_back(entry.atMs);
    }
    return times;
  }
  std::vector<Logged> Of(Call call) const {
    std::vector<Logged> calls;
    for (const auto& entry : log) {
      if (entry.call == call) calls.push_back(entry);
    }
    return calls;
  }
  // The probes called, in order, one letter each: E(nable), R(ead), P(ing).
  std::string Probes() const {
    // Sleeps are left out, so the string gives the order of the probes whatever the waits between
    // them.
    std::string letters;
    for (const auto& entry : log) {
      if (entry.call == Call::Enable) letters += 'E';
      if (entry.call == Call::Read) letters += 'R';
      if (entry.call == Call::Echo) letters += 'P';
    }
    return letters;
  }

 private:
  template <typename T>
  T Next(std::deque<T>& script, const T& afterScript) {
    // A probe costs probeMs whether its answer is scripted or not, and the cost comes after Note
    // has logged the start. A stop time that falls inside a probe is therefore seen once the probe
    // has returned.
    now_ += std::uint64_t{probeMs} * kMs;
    if (script.empty()) return afterScript;
    T value = script.front();
    script.pop_front();
    return value;
  }
  // Looks at the sampler and the record from inside a call, because Run returns only at the stop
  // and the state is Ended by then.
  void Note(Call call) {
    log.push_back({call, now_ / kMs, sampler->State(), record_.Attempts(),
                   record_.lastErrorCode.load(std::memory_order_relaxed),
                   record_.sampleSource.load(std::memory_order_relaxed)});
  }

  SampleRecord& record_;
  std::uint64_t now_ = 0;
};

// One sampler run against a scripted world.
struct Scenario {
  // Runs the sampler from start to stop in one call, so scripts and stop limits must be set before
  // it; the tests read the log and the record afterwards.
  void Drive(ProbeMethod method, bool icmpHandleOpen, std::uint32_t pollIntervalMs = 100) {
    sampler.emplace(SamplerSettings{method, pollIntervalMs, icmpHandleOpen}, record);
    // The sampler exists only after emplace, and the first probe in Run already needs the pointer.
    world.sampler = &*sampler;
    sampler->Run(world);
    EXPECT_EQ(sampler->State(), SourceState::Ended);
  }
  // The state after each cycle: the one seen when its wait begins sleeping.
  std::vector<Logged> AfterCycles() const {
    std::vector<Logged> seen;
    std::uint32_t attempts = 0;
    for (const auto& entry : world.log) {
      // Start-up sleeps carry 0 attempts and are passed over, as is the second sleep of a wait
      // whose first ended early, since the count has not grown. When the attempt limit ends the
      // run, the last cycle has no entry: three attempts give two.
      if (entry.call == Call::Sleep && entry.attempts > attempts) {
        seen.push_back(entry);
        attempts = entry.attempts;
      }
    }
    return seen;
  }
  std::vector<SourceState> StatesAfterCycles() const {
    std::vector<SourceState> states;
    for (const auto& entry : AfterCycles()) states.push_back(entry.state);
    return states;
  }

  // The order of these members matters: the world binds a reference to the record, and the
  // sampler, declared last, is destroyed before both.
  SampleRecord record;
  ScriptedWorld world{record};
  std::optional<Sampler> sampler;
};

// Gives each test its own world and record. Tests with a table build a new Scenario per case,
// since clock, log and counts would otherwise carry over.
class SamplerTest : public ::testing::Test, protected Scenario {};

TEST_F(SamplerTest, IcmpSendsTheFirstEchoAtOnceAndCountsOneAttemptDuringTheFirstWait) {
  world.stopAtAttempts = 100;
  // Falls inside the first wait. The scripted sleep still moves the clock to 1000 ms, and the
  // check there sees the stop before a second echo is sent.
  world.stopAtMs = 400;
  Drive(ProbeMethod::Icmp, true, 1000);
  EXPECT_EQ(world.Probes(), "P");
  EXPECT_EQ(world.TimesOf(Call::Echo), std::vector<std::uint64_t>{0});
  EXPECT_EQ(world.Of(Call::Echo)[0].state, SourceState::Echo);
  for (const auto& sleep : world.Of(Call::Sleep)) EXPECT_EQ(sleep.attempts, 1u);
  EXPECT_EQ(world.sleeps, std::vector<std::uint32_t>{1000});  // one sleep, ended by the stop
}

// The interval counts from the end of the last probe, not on a fixed grid. With 30 ms probes the
// first ends at 30, the second runs from 130 to 160 and the third starts at 260. A sleep that
// lasts 5 ms too long shifts what follows: 105, then 210.
TEST_F(SamplerTest, NextProbeStartsOneIntervalAfterTheProbeEndedAfterOneSleep) {
  const struct {
    std::uint32_t intervalMs;
    std::uint32_t probeMs;
    std::uint32_t oversleepMs;
    std::vector<std::uint64_t> echoTimes;
    std::uint32_t earlyWakeMs;
    std::vector<std::uint32_t> sleepsPerWait;
  } cases[] = {
      {100, 0, 0, {0, 100, 200}, 0, {100}},
      {110, 0, 0, {0, 110, 220}, 0, {110}},
      {100, 30, 0, {0, 130, 260}, 0, {100}},  // each probe lasts 30 ms
      {100, 0, 5, {0, 105, 210}, 0, {100}},
      {100, 0, 0, {0, 100, 200}, 40, {100, 40}},  // a sleep that ends early is followed by one for the rest
      {4000, 0, 0, {0, 4000, 8000}, 0, {4000}},
  };
  for (const auto& c : cases) {
    Scenario run;
    run.world.probeMs = c.probeMs;
    run.world.oversleepMs = c.oversleepMs;
    run.world.earlyWakeMs = c.earlyWakeMs;
    run.Drive(ProbeMethod::Icmp, true, c.intervalMs);
    EXPECT_EQ(run.world.TimesOf(Call::Echo), c.echoTimes) << "interval " << c.intervalMs << " probe " << c.probeMs;
    // Three cycles, and the wait after the third ends before its first sleep.
    std::vector<std::uint32_t> twoWaits = c.sleepsPerWait;
    // Both waits ask for the same sleeps, so {100, 40} becomes {100, 40, 100, 40}.
    twoWaits.insert(twoWaits.end(), c.sleepsPerWait.begin(), c.sleepsPerWait.end());
    EXPECT_EQ(run.world.sleeps, twoWaits) << "interval " << c.intervalMs;
  }
}

TEST_F(SamplerTest, TheLargestIntervalDoesNotOverflowTheWaitDeadline) {
  world.stopAtAttempts = 100;
  // Late enough to expose a wrapped deadline: 0xFFFFFFFF ms times 1,000,000 kept in 32 bits is
  // 4,293,967,296 ns, about 4.3 s, and a second echo would go out before these 10 s are over.
  world.stopAtMs = 10'000;
  Drive(ProbeMethod::Icmp, true, 0xFFFFFFFFu);
  EXPECT_EQ(world.Probes(), "P");
}

// The 250 ms run from the end of one attempt to the start of the next. Nineteen such waits put the
// twentieth attempt at 4750; waits of 260 put it at 19 * 260 = 4940. Attempts of 100 ms make steps
// of 350, so the fifteenth begins at 14 * 350 = 4900 and ends at the deadline.
TEST_F(SamplerTest, StartUpTriesEvery250MsAtMostTwentyTimesWithoutCountingAttempts) {
  const struct {
    std::uint32_t probeMs;
    std::uint32_t oversleepMs;
    std::size_t attempts;
    std::uint64_t lastAttemptMs;
  } cases[] = {
      {0, 0, 20, 4750},  // the 21st would begin exactly at the deadline
      {0, 10, 20, 4940},
      {100, 0, 15, 4900},  // attempts that take time leave room for fewer
  };
  for (const auto& c : cases) {
    Scenario run;
    run.world.probeMs = c.probeMs;
    run.world.oversleepMs = c.oversleepMs;
    // One cycle is enough to show the fallback. The limit cannot cut the phase short, because its
    // attempts are not counted.
    run.world.stopAtAttempts = 1;
    run.Drive(ProbeMethod::Auto, true);
    const auto enables = run.world.Of(Call::Enable);
    // Asserted, because back() below needs at least one entry.
    ASSERT_EQ(enables.size(), c.attempts) << "probe " << c.probeMs << " oversleep " << c.oversleepMs;
    EXPECT_EQ(enables.back().atMs, c.lastAttemptMs);
    for (std::size_t i = 0; i < enables.size(); ++i) {
      EXPECT_EQ(enables[i].state, SourceState::Starting);
      EXPECT_EQ(enables[i].attempts, 0u);
      // The first entry was logged before a failure had been stored.
      if (i > 0) {
        EXPECT_EQ(enables[i].lastError, kNotFound) << "every failed attempt stores its code";
      }
    }
    // Then the fallback to echo, with the start-up's code still reported.
    const auto echoes = run.world.Of(Call::Echo);
    ASSERT_EQ(echoes.size(), 1u);
    // A lower bound only, since a sleep that lasts too long can carry the phase past its deadline.
    EXPECT_GE(echoes[0].atMs, 5000u);
    EXPECT_EQ(echoes[0].lastError, kNotFound);
    EXPECT_EQ(echoes[0].state, SourceState::Echo);
  }
}

// A refusal ends the phase at 0 ms. Auto then falls back to echo with a handle and to Idle without
// one, while Estats goes on searching: its 23 searches are 20 in start-up and one in each of three
// cycles.
TEST_F(SamplerTest, StartUpEndsByDeadlineOrRefusalIntoTheStateTheMethodAndHandleGive) {
  const struct {
    ProbeMethod method;
    bool handle;
    std::uint32_t code;  // of every attempt
    SourceState after;
    std::size_t startUpAttempts;
    std::uint64_t firstCycleMs;
    std::string probes;  // over three cycles
  } cases[] = {
      {ProbeMethod::Auto, true, kNotFound, SourceState::Echo, 20, 5000, std::string(20, 'E') + "PPP"},
      {ProbeMethod::Auto, true, kAccessDenied, SourceState::Echo, 1, 0, "EPPP"},
      {ProbeMethod::Auto, false, kNotFound, SourceState::Idle, 20, 5000, std::string(20, 'E')},
      {ProbeMethod::Auto, false, kAccessDenied, SourceState::Idle, 1, 0, "E"},
      {ProbeMethod::Estats, false, kNotFound, SourceState::Reacquiring, 20, 5000, std::string(23, 'E')},
      {ProbeMethod::Estats, false, kAccessDenied, SourceState::Reacquiring, 1, 0, "EEEE"},
  };
  for (const auto& c : cases) {
    Scenario run;
    run.world.enableAfterScript = {false, c.code};
    run.Drive(c.method, c.handle);
    const auto label = ::testing::Message()
                       << "method " << int(c.method) << " handle " << c.handle << " code " << c.code;
    EXPECT_EQ(run.world.Probes(), c.probes) << label;
    std::size_t startUp = 0;
    // Adds 1 for a search made in Starting, which separates start-up searches from those of the
    // reacquiring cycles.
    for (const auto& entry : run.world.Of(Call::Enable)) startUp += entry.state == SourceState::Starting;
    EXPECT_EQ(startUp, c.startUpAttempts) << label;
    // The first cycle's wait shows the state the phase left.
    for (const auto& entry : run.world.log) {
      // Probes take no time here, so this wait begins at the millisecond the phase ended. The
      // break keeps later sleeps out of the check.
      if (entry.call == Call::Sleep && entry.attempts == 1) {
        EXPECT_EQ(entry.atMs, c.firstCycleMs) << label;
        EXPECT_EQ(entry.state, c.after) << label;
        break;
      }
    }
    EXPECT_EQ(run.record.Attempts(), 3u) << label;
    if (c.after == SourceState::Echo) {
      EXPECT_EQ(run.record.lastErrorCode.load(), 0u) << label << ": the echoes' samples reset it";
    } else {
      EXPECT_EQ(run.record.lastErrorCode.load(), c.code) << label << ": the last attempt's code stays";
      EXPECT_EQ(run.record.Successes(), 0u) << label;
    }
  }
}

TEST_F(SamplerTest, StartUpThatFindsTheConnectionReadsStatisticsInTheFirstCycle) {
  // Two failures cost two waits of 250 ms, so the third search succeeds at 500 and the first read
  // follows at the same time. Finding the connection leaves the stored code alone; the sample
  // resets it.
  world.enables = {{false, kNotFound}, {false, kNotFound}, {true, 0}};
  world.reads = {Sample(7, SampleSource::Estats)};
  world.stopAtAttempts = 1;
  Drive(ProbeMethod::Auto, true);
  EXPECT_EQ(world.Probes(), "EEER");
  EXPECT_EQ(world.TimesOf(Call::Read), std::vector<std::uint64_t>{500});
  EXPECT_EQ(world.Of(Call::Read)[0].state, SourceState::Statistics);
  EXPECT_EQ(world.Of(Call::Read)[0].lastError, kNotFound);
  EXPECT_EQ(record.lastRttMs.load(), 7);
  EXPECT_EQ(record.Successes(), 1u);
  EXPECT_EQ(record.sampleSource.load(), SampleSource::Estats);
  EXPECT_EQ(record.lastErrorCode.load(), 0u);
}

TEST_F(SamplerTest, StopDuringStartUpEndsWithoutACycle) {
  world.stopAtMs = 600;
  world.stopAtAttempts = 1;
  Drive(ProbeMethod::Auto, true);
  EXPECT_EQ(world.Probes(), "EEE");  // at 0, 250 and 500 ms; the check at 750 ms sees the stop
  EXPECT_EQ(record.Attempts(), 0u);
  // These searches returned before the stop at 600 ms, so their code stays published.
  EXPECT_EQ(record.lastErrorCode.load(), kNotFound);
}

TEST_F(SamplerTest, AStartUpSearchCutShortByAStopReportsNothing) {
  // The search starts at 0, before the stop, and returns at 10, after it. Its kNotFound must not
  // reach the record, unlike the codes in the test above.
  world.probeMs = 10;
  world.stopAtMs = 5;  // seen when the first search returns
  world.stopAtAttempts = 1;
  Drive(ProbeMethod::Auto, true);
  EXPECT_EQ(world.Probes(), "E");
  EXPECT_TRUE(world.sleeps.empty());
  EXPECT_EQ(record.Attempts(), 0u);
  EXPECT_EQ(record.lastErrorCode.load(), 0u);
}

TEST_F(SamplerTest, OnlyAnEchoCutShortByAStopPublishesNothing) {
  // The first echo answers; the second is in flight when the stop comes.
  // Cut short, it leaves the values of the first cycle; run to its end, it
  // is published.
  const struct {
    ProbeResult second;
    std::int32_t rttMs;
    std::uint32_t successes;
    std::uint32_t lastError;
  } cases[] = {
      {Failure(kAborted, SampleSource::Icmp), 3, 1, 0},
      {Failure(kTimedOut, SampleSource::Icmp), 3, 1, kTimedOut},
      {Sample(9, SampleSource::Icmp), 9, 2, 0},
  };
  for (const auto& c : cases) {
    Scenario run;
    run.world.probeMs = 50;
    run.world.echoes = {Sample(3, SampleSource::Icmp), c.second};
    run.world.stopAtAttempts = 100;
    run.world.stopAtMs = 180;  // the second echo runs from 150 ms to 200 ms
    run.Drive(ProbeMethod::Icmp, true);
    EXPECT_EQ(run.world.Probes(), "PP");
    EXPECT_EQ(run.record.Attempts(), 2u);
    EXPECT_EQ(run.record.Successes(), c.successes);
    EXPECT_EQ(run.record.lastRttMs.load(), c.rttMs);
    EXPECT_EQ(run.record.lastErrorCode.load(), c.lastError);
    EXPECT_EQ(run.record.sampleSource.load(), SampleSource::Icmp);
  }
  // The same code with no stop is the echo's own failure (the stop comes
  // with the third attempt).
  world.echoes = {Sample(3, SampleSource::Icmp), Failure(kAborted, SampleSource::Icmp)};
  world.echoAfterScript = Failure(kAborted, SampleSource::Icmp);
  Drive(ProbeMethod::Icmp, true);
  EXPECT_EQ(world.Probes(), "PPP");
  EXPECT_EQ(record.lastErrorCode.load(), kAborted);
  EXPECT_EQ(record.Successes(), 1u);
}

TEST_F(SamplerTest, StopIsSeenAtTheStartOfAWaitAndAfterItsSleep) {
  world.stopAtAttempts = 1;  // at the start of the first wait
  Drive(ProbeMethod::Icmp, true);
  EXPECT_TRUE(world.Of(Call::Sleep).empty());

  // Needs its own scenario, because the first record already counts an attempt.
  Scenario later;
  later.world.stopAtAttempts = 100;
  later.world.stopAtMs = 30;  // during the first sleep, which it ends
  later.Drive(ProbeMethod::Icmp, true);
  EXPECT_EQ(later.world.sleeps, std::vector<std::uint32_t>{100});
  EXPECT_EQ(later.world.Probes(), "P");
}

TEST_F(SamplerTest, LosingStatisticsTurnsTheSourceOffByMethodAndHandle) {
  const struct {
    ProbeMethod method;
    bool handle;
    SourceState after;
    char nextProbe;  // of the cycle after the loss; ' ' for none
  } configurations[] = {
      {ProbeMethod::Auto, true, SourceState::Echo, 'P'},
      {ProbeMethod::Auto, false, SourceState::Idle, ' '},
      {ProbeMethod::Estats, false, SourceState::Reacquiring, 'E'},
  };
  for (const auto& c : configurations) {
    for (const std::uint32_t code : {kNotFound, kInvalidParameter, kAccessDenied}) {
      Scenario run;
      run.world.enables = {{true, 0}};
      run.world.reads = {Sample(3, SampleSource::Estats), Failure(code, SampleSource::Estats)};
      // Failed echoes leave the last sample and its source alone, so the checks on the record
      // below still see what the first read stored.
      run.world.echoAfterScript = Failure(kTimedOut, SampleSource::Icmp);
      run.Drive(c.method, c.handle);
      const auto label = ::testing::Message()
                         << "method " << int(c.method) << " handle " << c.handle << " code " << code;
      // The start-up search, a good read and the read that loses the connection. The losing cycle
      // makes no second probe; the new source is first used in the third cycle.
      std::string expected = "ERR";
      if (c.nextProbe != ' ') expected += c.nextProbe;
      EXPECT_EQ(run.world.Probes(), expected) << label;
      // Statistics after the first cycle, the new state after the second.
      EXPECT_EQ(run.StatesAfterCycles(), (std::vector<SourceState>{SourceState::Statistics, c.after})) << label;
      const auto after = run.AfterCycles();
      ASSERT_EQ(after.size(), 2u);
      EXPECT_EQ(after[0].lastError, 0u) << label;
      // Taken from the log, because with Auto and a handle the third cycle's echo has since put
      // kTimedOut into the record.
      EXPECT_EQ(after[1].lastError, code) << label;
      EXPECT_EQ(run.record.lastRttMs.load(), 3) << label << ": the sample outlives the loss";
      EXPECT_EQ(run.record.sampleSource.load(), SampleSource::Estats) << label;
    }
  }
}

TEST_F(SamplerTest, OtherReadFailuresAndReadsWithoutSampleKeepReadingStatistics) {
  world.enables = {{true, 0}};
  world.reads = {Failure(50, SampleSource::Estats), Sample(9, SampleSource::Estats), Failure(0, SampleSource::Estats),
                 Failure(31, SampleSource::Estats)};
  world.stopAtAttempts = 5;
  Drive(ProbeMethod::Estats, false);
  EXPECT_EQ(world.Probes(), "ERRRRR");
  EXPECT_EQ(StatesAfterCycles(), std::vector<SourceState>(4, SourceState::Statistics));
  const auto reads = world.Of(Call::Read);
  EXPECT_EQ(reads[1].lastError, 50u);  // stored by the first read
  EXPECT_EQ(reads[2].lastError, 0u);   // reset by the sample
  EXPECT_EQ(reads[3].lastError, 0u);   // no sample and no code: nothing written
  EXPECT_EQ(reads[4].lastError, 31u);
  EXPECT_EQ(record.lastRttMs.load(), 4);  // the fifth read's sample (after the script)
  EXPECT_EQ(record.Successes(), 2u);
}

TEST_F(SamplerTest, ReacquiringSearchesEachCycleAndReadsOnlyInTheCycleAfterFindingTheConnection) {
  // Exactly as many failures as start-up makes attempts, so that the three outcomes pushed next
  // fall into one cycle each.
  world.enables = std::deque<EnableOutcome>(20, EnableOutcome{false, kNotFound});
  world.enables.push_back({false, 50});
  world.enables.push_back({false, 0});  // a failure without a code leaves the last one
  world.enables.push_back({true, 0});
  world.reads = {Sample(2, SampleSource::Estats)};
  world.stopAtAttempts = 4;
  Drive(ProbeMethod::Estats, false);
  EXPECT_EQ(world.Probes(), std::string(20, 'E') + "EEER");
  // The third cycle finds the connection and changes the state, but the read waits for the fourth,
  // which has no entry here because the stop ends its wait.
  EXPECT_EQ(StatesAfterCycles(),
            (std::vector<SourceState>{SourceState::Reacquiring, SourceState::Reacquiring, SourceState::Statistics}));
  const auto enables = world.Of(Call::Enable);
  EXPECT_EQ(enables[21].lastError, 50u);
  EXPECT_EQ(enables[22].lastError, 50u);
  const auto reads = world.Of(Call::Read);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].attempts, 4u);
  EXPECT_EQ(reads[0].lastError, 50u);
  EXPECT_EQ(record.Successes(), 1u);
  EXPECT_EQ(record.lastErrorCode.load(), 0u);
}

TEST_F(SamplerTest, EchoIsNeverLeftAndItsFailuresOnlyChangeTheCode) {
  world.enables = {{false, kAccessDenied}};
  world.enableAfterScript = {true, 0};  // the connection would be there now
  world.echoes = {Failure(kTimedOut, SampleSource::Icmp), Sample(0, SampleSource::Icmp),
                  Failure(11003, SampleSource::Icmp)};
  world.stopAtAttempts = 5;
  Drive(ProbeMethod::Auto, true);
  EXPECT_EQ(world.Probes(), "EPPPPP");
  EXPECT_EQ(StatesAfterCycles(), std::vector<SourceState>(4, SourceState::Echo));
  const auto echoes = world.Of(Call::Echo);
  EXPECT_EQ(echoes[0].lastError, kAccessDenied);  // the start-up's code until the first echo
  EXPECT_EQ(echoes[1].lastError, kTimedOut);
  EXPECT_EQ(echoes[2].lastError, 0u);
  EXPECT_EQ(echoes[3].lastError, 11003u);
  // The second, fourth and fifth echoes, the last two from the fixed answer.
  EXPECT_EQ(record.Successes(), 3u);
  EXPECT_EQ(record.lastRttMs.load(), 0);
}

TEST_F(SamplerTest, IdleOnlyCountsCycles) {
  world.enables = {{false, kAccessDenied}};
  world.enableAfterScript = {true, 0};
  // Reached only if cycles without a probe still raise the count.
  world.stopAtAttempts = 4;
  Drive(ProbeMethod::Auto, false);
  EXPECT_EQ(world.Probes(), "E");
  EXPECT_EQ(StatesAfterCycles(), std::vector<SourceState>(3, SourceState::Idle));
  EXPECT_EQ(record.Attempts(), 4u);
  EXPECT_EQ(record.lastErrorCode.load(), kAccessDenied);
  // The record holds -1 until a first sample arrives.
  EXPECT_EQ(record.lastRttMs.load(), -1);
}

// Zero has to stay distinct from no sample, which kNoSample marks in a result and -1 in the
// record. A check for a time above zero would drop this echo.
TEST_F(SamplerTest, AnEchoOfZeroMillisecondsIsASample) {
  world.stopAtAttempts = 1;
  Drive(ProbeMethod::Icmp, true);
  EXPECT_EQ(record.lastRttMs.load(), 0);
  EXPECT_EQ(record.Successes(), 1u);
  EXPECT_EQ(record.sampleSource.load(), SampleSource::Icmp);
}

TEST_F(SamplerTest, TheSourceChangesOnlyWithASampleOfTheOtherProbe) {
  world.enables = {{true, 0}};
  world.reads = {Sample(6, SampleSource::Estats), Failure(kNotFound, SampleSource::Estats)};
  // Over four cycles the source is set by the read of 6 ms, survives the lost connection and the
  // timed-out echo, and changes with the echo of 1 ms.
  world.echoes = {Failure(kTimedOut, SampleSource::Icmp), Sample(1, SampleSource::Icmp)};
  world.stopAtAttempts = 4;
  Drive(ProbeMethod::Auto, true);
  EXPECT_EQ(world.Probes(), "ERRPP");
  const auto echoes = world.Of(Call::Echo);
  ASSERT_EQ(echoes.size(), 2u);
  EXPECT_EQ(echoes[0].source, SampleSource::Estats);  // kept through the loss
  EXPECT_EQ(echoes[1].source, SampleSource::Estats);  // and through a failed echo
  EXPECT_EQ(record.sampleSource.load(), SampleSource::Icmp);
  EXPECT_EQ(record.lastRttMs.load(), 1);
  EXPECT_EQ(record.Successes(), 2u);
}

TEST_F(SamplerTest, EstatsNeverEchoesAndIcmpNeverTouchesStatistics) {
  world.enables = {{true, 0}};
  world.reads = {Failure(kNotFound, SampleSource::Estats)};
  world.stopAtAttempts = 4;
  Drive(ProbeMethod::Estats, false);
  // The start-up search, the read that loses the connection, then one search in each of the three
  // cycles left.
  EXPECT_EQ(world.Probes(), "EREEE");

  Scenario icmp;
  // A search would succeed if one were made, yet the log must show echoes alone.
  icmp.world.enableAfterScript = {true, 0};
  icmp.Drive(ProbeMethod::Icmp, true);
  EXPECT_EQ(icmp.world.Probes(), "PPP");
}

}  // namespace
}  // namespace qhb
