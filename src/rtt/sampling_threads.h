// The sampling threads of one environment's RttSessions. Its teardown asks
// every running one to stop before it waits for any, so that the whole ends
// within one echo wait, not one per session; and a session that is collected
// while its echo waits (Windows runs an echo to its time-out) hands its
// thread over instead of waiting for it, so that a collection of many costs
// the JavaScript thread no wait either. Used on the JavaScript thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <unordered_set>
#include <vector>

#include "rtt/sampling_state.h"

namespace qhb {

class SamplingThreads {
 public:
  // A session's thread has started on `state`.
  void Add(SamplingState* state);
  // A session that joins its own thread no longer runs here. Once the
  // environment is torn down, the last one gone deletes the set.
  void Remove(SamplingState* state);
  // A collected session's thread: asked to stop and left to end on its own
  // (detached, so that it gives back what the system holds for it as it
  // ends); the environment's teardown waits for it.
  void HandOver(std::thread thread, std::shared_ptr<SamplingState> state);

  // Past teardown, sessions join their own threads: every one was asked to
  // stop, so their waits run side by side.
  bool TornDown() const { return tornDown_; }
  // Handed-over threads not yet known to have ended.
  std::size_t HandedOver() const { return handedOver_.size(); }

  // The environment's cleanup hook.
  static void TearDown(SamplingThreads* threads);

 private:
  void ForgetEnded();

  std::unordered_set<SamplingState*> running_;
  std::vector<std::shared_ptr<SamplingState>> handedOver_;
  bool tornDown_ = false;
};

}  // namespace qhb
