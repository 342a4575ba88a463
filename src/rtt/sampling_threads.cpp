#include "rtt/sampling_threads.h"

#include <algorithm>
#include <utility>

namespace qhb {

void SamplingThreads::Add(SamplingState* state) {
  JoinEnded();
  running_.insert(state);
}

void SamplingThreads::Remove(SamplingState* state) {
  running_.erase(state);
  if (tornDown_ && running_.empty()) delete this;
}

void SamplingThreads::HandOver(std::thread thread, std::shared_ptr<SamplingState> state) {
  running_.erase(state.get());
  state->RequestStop();
  JoinEnded();
  handedOver_.push_back(Ending{std::move(thread), std::move(state)});
}

void SamplingThreads::JoinEnded() {
  // An ended thread has only its return left: joining it is immediate.
  auto ended = std::partition(handedOver_.begin(), handedOver_.end(),
                              [](const Ending& ending) { return !ending.state->Ended(); });
  for (auto it = ended; it != handedOver_.end(); ++it) it->thread.join();
  handedOver_.erase(ended, handedOver_.end());
}

void SamplingThreads::TearDown(SamplingThreads* threads) {
  for (SamplingState* state : threads->running_) state->RequestStop();
  // Asked to stop when handed over; these waits, and the finalizers' that
  // run next, each wait for one thread that is ending already.
  for (Ending& ending : threads->handedOver_) ending.thread.join();
  threads->handedOver_.clear();
  threads->tornDown_ = true;
  if (threads->running_.empty()) delete threads;
}

}  // namespace qhb
