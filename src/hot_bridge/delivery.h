// The two kinds of notice the watcher thread hands to JavaScript, and the
// thread-safe functions that carry them.
//
// Each post queues one heap payload. The call-JS handlers below take it over
// on every path: after the callback returned, after it threw, and when the
// host discards an undelivered payload at teardown (it then calls the
// handler with an empty environment and no function).
#pragma once

#include <cstdint>

#include "addon/napi.h"

namespace qhb {

class HotBridgeSession;

struct SlotReadyPayload {
  std::uint32_t slot;
  std::uint64_t tick;  // when the watcher decided to announce the slot
};

struct StatusPayload {
  std::uint32_t code;  // a Node-API status, or a raw wait result
};

// What a thread-safe function's finalizer knows of the session that created
// it. The session clears it before it releases the function itself, so a
// finalizer that runs later touches only this record, which it frees.
struct TsfnOwner {
  HotBridgeSession* session = nullptr;
};

void DeliverSlotReady(Napi::Env env, Napi::Function onSlotReady, std::nullptr_t*,
                      SlotReadyPayload* payload);
void DeliverStatus(Napi::Env env, Napi::Function onStatus, std::nullptr_t*, StatusPayload* payload);

using SlotReadyTsfn = Napi::TypedThreadSafeFunction<std::nullptr_t, SlotReadyPayload, DeliverSlotReady>;
using StatusTsfn = Napi::TypedThreadSafeFunction<std::nullptr_t, StatusPayload, DeliverStatus>;

}  // namespace qhb
