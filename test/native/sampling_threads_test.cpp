// The sampling threads of one environment: a collected session's thread is
// handed over, not waited for, and forgotten once it has ended; teardown
// asks every running thread to stop before it waits for any. The threads here
// stand in for sampling threads whose echo runs to its end whatever the stop
// (Windows' synchronous echo): each waits for a condition of the test, with
// a bound, and records whether the condition came or the bound ran out, so
// that a wrong order fails the test instead of hanging it.
#include "rtt/sampling_threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qhb {
namespace {

constexpr auto kBound = std::chrono::seconds(60);

// Where the stand-in threads wait; the test pokes it when what they wait
// for may have come.
class Gate {
 public:
  // Waits for `ready` (checked whenever Poke is called) within the
  // bound; what `ready` says at the end.
  bool WaitFor(const std::function<bool()>& ready) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return ready(); });
  }
  void Poke() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

struct StandIn {
  std::shared_ptr<SamplingState> state = std::make_shared<SamplingState>();
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> sawCondition = std::make_shared<std::atomic<bool>>(false);
};

// Starts a stand-in whose echo ends once `ended` holds, then marks its
// state ended as a sampling thread does. A handed-over one is detached, so
// it touches only what it holds: the flag and the state are shared.
void Start(StandIn& standIn, Gate& gate, std::function<bool()> ended) {
  standIn.thread = std::thread([state = standIn.state, saw = standIn.sawCondition, &gate, ended = std::move(ended)] {
    saw->store(gate.WaitFor(ended));
    state->MarkEnded();
  });
}

TEST(SamplingThreads, AHandedOverThreadIsAskedToStopAndNotWaitedFor) {
  auto* threads = new SamplingThreads();
  Gate gate;
  StandIn collected;
  // Its echo ends only once it was asked to stop and the test saw HandOver return.
  std::atomic<bool> handedOverReturned{false};
  Start(collected, gate, [&] { return collected.state->stopRequested.load() && handedOverReturned.load(); });
  threads->Add(collected.state.get());

  threads->HandOver(std::move(collected.thread), collected.state);
  handedOverReturned.store(true);
  gate.Poke();
  EXPECT_EQ(threads->HandedOver(), 1u);
  collected.state->WaitEnded();
  EXPECT_TRUE(collected.sawCondition->load()) << "HandOver waited for the thread, or never asked it to stop";

  // Once ended, the next session's start forgets it.
  StandIn next;
  Start(next, gate, [&] { return next.state->stopRequested.load(); });
  threads->Add(next.state.get());
  EXPECT_EQ(threads->HandedOver(), 0u);

  SamplingThreads::TearDown(threads);
  gate.Poke();
  next.thread.join();
  EXPECT_TRUE(next.sawCondition->load());
  threads->Remove(next.state.get());  // the last one gone deletes the set
}

TEST(SamplingThreads, TearDownAsksEveryThreadToStopBeforeItWaitsForAny) {
  constexpr int kRunning = 4;
  constexpr int kHandedOver = 3;
  auto* threads = new SamplingThreads();
  Gate gate;
  std::vector<StandIn> running(kRunning);
  std::vector<StandIn> handedOver(kHandedOver);
  // Every thread's echo ends only once every running thread was asked to stop.
  auto allAsked = [&] {
    for (const StandIn& standIn : running) {
      if (!standIn.state->stopRequested.load()) return false;
    }
    return true;
  };
  for (StandIn& standIn : running) {
    Start(standIn, gate, allAsked);
    threads->Add(standIn.state.get());
  }
  for (StandIn& standIn : handedOver) {
    Start(standIn, gate, allAsked);
    threads->Add(standIn.state.get());
    threads->HandOver(std::move(standIn.thread), standIn.state);
  }
  // Stop requests wake no Gate; a watcher pokes it until teardown is done.
  std::atomic<bool> tornDown{false};
  std::thread poker([&] {
    while (!tornDown.load()) {
      gate.Poke();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  SamplingThreads::TearDown(threads);
  EXPECT_TRUE(threads->TornDown());
  EXPECT_EQ(threads->HandedOver(), 0u);
  for (StandIn& standIn : handedOver) {
    EXPECT_TRUE(standIn.state->Ended());
    EXPECT_TRUE(standIn.sawCondition->load()) << "teardown waited for a handed-over thread before it asked all to stop";
  }
  // The finalizers that follow join their own threads.
  for (StandIn& standIn : running) {
    standIn.thread.join();
    EXPECT_TRUE(standIn.sawCondition->load());
    threads->Remove(standIn.state.get());
  }
  tornDown.store(true);
  poker.join();
}

}  // namespace
}  // namespace qhb
