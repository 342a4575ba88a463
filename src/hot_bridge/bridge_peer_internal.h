// What HotBridgePeer's two files share: the calls into the peer library and
// the waits they make (bridge_peer.cpp on the calling thread, peer_results.cpp
// on the result threads).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "hot_bridge/thread_waits.h"
#include "napi/errors.h"
#include "napi/napi.h"
#include "platform/platform.h"
#include "qhb_peer.h"

namespace qhb::peer_detail {

// A wait that ended because its owner is stopping, beside the library's codes.
constexpr int kWaitStopped = 100;

// The call of the library that failed, with the code it left on this thread.
SystemFailure LibraryFailure();
Napi::Error LibraryError(Napi::Env env);

// Whole slices of kStopCheckMs or less, so that `stopping` is looked at
// between them; `once(ms)` is one wait of the library.
template <typename Once, typename Stopping>
int SlicedWait(std::uint32_t timeoutMs, Once once, Stopping stopping) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (stopping()) return kWaitStopped;
    std::uint32_t slice = kStopCheckMs;
    bool last = false;
    if (timeoutMs != INFINITE) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      const std::uint32_t left = elapsed >= timeoutMs ? 0 : timeoutMs - static_cast<std::uint32_t>(elapsed);
      last = left <= slice;
      slice = std::min(slice, left);
    }
    const int r = once(slice);
    if (r != QHB_TIMEOUT || last) return r;
  }
}

// The slot index of info[0], thrown at with `usage` when there is none.
std::uint32_t SlotArg(const Napi::CallbackInfo& info, const char* usage);

// A timeout in milliseconds: a number that is not NaN.
bool IsTimeout(Napi::Value value);

}  // namespace qhb::peer_detail
