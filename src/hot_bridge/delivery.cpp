// Posting notices from the watcher thread, and delivering them to the two
// JavaScript callbacks on the JavaScript thread.
#include <memory>
#include <new>

#include "hot_bridge/layout.h"
#include "hot_bridge/session.h"

namespace qhb {

// Runs on the watcher thread.
HotBridgeSession::PostSlotReadyResult HotBridgeSession::PostSlotReady(std::uint32_t slot,
                                                                      std::uint64_t tick) {
  // Memory exhaustion here is retried like a full queue rather than ending
  // the thread by an exception.
  std::unique_ptr<SlotReadyPayload> payload(new (std::nothrow) SlotReadyPayload{slot, tick});
  if (payload == nullptr) return PostSlotReadyResult::QueueFull;
  const napi_status status = slotReadyTsfn.NonBlockingCall(payload.get());
  if (status == napi_ok) {
    payload.release();  // the queue owns it now
    return PostSlotReadyResult::Queued;
  }
  payload.reset();
  if (status == napi_queue_full) {
    PostStatus(status);
    return PostSlotReadyResult::QueueFull;
  }
  DropSlot(slot);
  PostStatus(status);
  return PostSlotReadyResult::Failed;
}

// Runs on the watcher thread. Hands a ready packet back to the peer instead of
// leaving it waiting for a notice that cannot arrive; a slot that JavaScript
// claimed first keeps its state and is not signalled.
void HotBridgeSession::DropSlot(std::uint32_t slot) {
  std::uint8_t* header = SlotHeaderAt(slot);
  if (header == nullptr || !layout::SwapSlotStateFromReady(header, layout::kStateDropped)) return;
  layout::FullBarrier();
  if (slot < resultReadyEvents.size() && resultReadyEvents[slot] != nullptr) {
    SetEvent(resultReadyEvents[slot]);
  }
}

// Runs on the watcher thread. A status that cannot be queued is lost.
void HotBridgeSession::PostStatus(std::uint32_t code) {
  if (statusTsfn == nullptr) return;
  auto* payload = new (std::nothrow) StatusPayload{code};
  if (payload == nullptr) return;
  if (statusTsfn.NonBlockingCall(payload) != napi_ok) delete payload;
}

// The payload is owned from the first line, so it is freed however the call
// ends: normally, by a callback that threw (the guard around this handler
// rethrows that exception into JavaScript), or undelivered at teardown, when
// the host passes neither an environment nor a function.
void DeliverSlotReady(Napi::Env env, Napi::Function onSlotReady, std::nullptr_t*,
                      SlotReadyPayload* payload) {
  std::unique_ptr<SlotReadyPayload> owned(payload);
  if (env == nullptr || onSlotReady.IsEmpty() || owned == nullptr) return;
  const std::uint64_t ageMs = GetTickCount64() - owned->tick;
  onSlotReady.Call(env.Undefined(), {Napi::Number::New(env, owned->slot),
                                     Napi::Number::New(env, static_cast<double>(ageMs))});
}

void DeliverStatus(Napi::Env env, Napi::Function onStatus, std::nullptr_t*, StatusPayload* payload) {
  std::unique_ptr<StatusPayload> owned(payload);
  if (env == nullptr || onStatus.IsEmpty() || owned == nullptr) return;
  onStatus.Call(env.Undefined(), {Napi::Number::New(env, owned->code)});
}

}  // namespace qhb
