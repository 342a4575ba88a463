#include "rtt/sampling_threads.h"

#include <algorithm>
#include <utility>

namespace qhb {

void SamplingThreads::Add(SamplingState* state) {
  ForgetEnded();
  running_.insert(state);
}

void SamplingThreads::Remove(SamplingState* state) {
  running_.erase(state);
  if (tornDown_ && running_.empty()) delete this;
}

void SamplingThreads::HandOver(std::thread thread, std::shared_ptr<SamplingState> state) {
  running_.erase(state.get());
  state->RequestStop();
  thread.detach();
  ForgetEnded();
  handedOver_.push_back(std::move(state));
}

void SamplingThreads::ForgetEnded() {
  handedOver_.erase(std::remove_if(handedOver_.begin(), handedOver_.end(),
                                   [](const std::shared_ptr<SamplingState>& state) { return state->Ended(); }),
                    handedOver_.end());
}

void SamplingThreads::TearDown(SamplingThreads* threads) {
  for (SamplingState* state : threads->running_) state->RequestStop();
  // Asked to stop when handed over; these waits, and the finalizers' that
  // run next, each wait for one thread that is ending already.
  for (const auto& state : threads->handedOver_) state->WaitEnded();
  threads->handedOver_.clear();
  threads->tornDown_ = true;
  if (threads->running_.empty()) delete threads;
}

}  // namespace qhb
