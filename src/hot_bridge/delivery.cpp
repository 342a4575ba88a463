// Posting notices from the watcher thread, and delivering them to the two
// JavaScript callbacks on the JavaScript thread.
#include <initializer_list>
#include <memory>

#include "hot_bridge/layout.h"
#include "hot_bridge/session.h"

namespace qhb {

// A slot-ready notice carries the slot in one bit.
static_assert(layout::kSlotCount == 2);

namespace {

constexpr std::size_t kSlotReadyQueueSize = 64;
constexpr std::size_t kStatusQueueSize = 16;

// One thread-safe function over `callback`, with its finalizer record, under
// the initial thread count of 1 that the watcher uses without acquiring.
template <typename Tsfn, typename Finalizer>
Tsfn NewThreadSafeFunction(Napi::Env env, const Napi::Function& callback, const char* name, std::size_t queueSize,
                           HotBridgeSession* session, Finalizer finalizer, TsfnOwner** owner) {
  auto record = std::make_unique<TsfnOwner>(TsfnOwner{session});
  Tsfn tsfn = Tsfn::New(env, callback, name, queueSize, 1, nullptr, finalizer, record.get());
  *owner = record.release();
  return tsfn;
}

}  // namespace

void HotBridgeSession::CreateThreadSafeFunctions(const std::lock_guard<std::mutex>& lock, Napi::Env env,
                                                 const Napi::Function& onSlotReady, const Napi::Function& onStatus) {
  // A start that failed after creating one left it here; this one makes its own.
  ReleaseThreadSafeFunctions(lock);
  slotReadyTsfn = NewThreadSafeFunction<SlotReadyTsfn>(env, onSlotReady, "hot-bridge-slot-ready", kSlotReadyQueueSize,
                                                       this, &OnThreadSafeFunctionFinalized, &slotReadyOwner);
  statusTsfn = NewThreadSafeFunction<StatusTsfn>(env, onStatus, "hot-bridge-status", kStatusQueueSize, this,
                                                 &OnThreadSafeFunctionFinalized, &statusOwner);
}

void HotBridgeSession::ReleaseThreadSafeFunctions(const std::lock_guard<std::mutex>&) {
  // Released, not aborted: notices already queued are still delivered.
  if (slotReadyTsfn != nullptr) {
    slotReadyOwner->session = nullptr;
    slotReadyOwner = nullptr;
    slotReadyTsfn.Release();
    slotReadyTsfn = SlotReadyTsfn();
  }
  if (statusTsfn != nullptr) {
    statusOwner->session = nullptr;
    statusOwner = nullptr;
    statusTsfn.Release();
    statusTsfn = StatusTsfn();
  }
}

void HotBridgeSession::OnThreadSafeFunctionFinalized(Napi::Env, TsfnOwner* owner, std::nullptr_t*) {
  if (owner->session != nullptr) owner->session->ThreadSafeFunctionGone(owner);
  delete owner;
}

// Runs on the watcher thread.
HotBridgeSession::PostSlotReadyResult HotBridgeSession::PostSlotReady(std::uint32_t slot, std::uint64_t tick) {
  const napi_status status = slotReadyTsfn.NonBlockingCall(EncodeSlotReady(slot, tick));
  if (status == napi_ok) return PostSlotReadyResult::Queued;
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
  qhb_full_barrier();
  if (slot < resultReadyEvents.size() && resultReadyEvents[slot] != nullptr) {
    SetEvent(resultReadyEvents[slot]);
  }
}

// Runs on the watcher thread. A status that cannot be queued is lost.
void HotBridgeSession::PostStatus(std::uint32_t code) {
  if (statusTsfn == nullptr) return;
  statusTsfn.NonBlockingCall(EncodeStatus(code));
}

namespace {

// Calls a callback given to start. An exception it throws is the process's
// uncaught exception, as one thrown by a timer or an event listener is: its
// 'uncaughtException' listeners get it with its own message and stack, and
// without one the process ends. (Handing it back to the host instead would
// let Node-API 8's default policy turn it into a warning that names neither.)
// The slot stays as the callback left it: still ready, it is announced again.
// An environment that is ending (a worker being terminated) refuses both to
// run the callback and to take the exception; there is nobody left to tell
// then, and the exception must not leave this handler as a C++ exception.
void CallCallback(Napi::Env env, const Napi::Function& callback, std::initializer_list<napi_value> args) {
  try {
    callback.Call(env.Undefined(), args);
  } catch (const Napi::Error& error) {
    if (napi_fatal_exception(env, error.Value()) == napi_ok) return;
    try {
      error.ThrowAsJavaScriptException();
    } catch (const Napi::Error&) {
    }
  }
}

}  // namespace

// At teardown the host passes undelivered notices with neither an
// environment nor a function; they hold nothing to free.
void DeliverSlotReady(Napi::Env env, Napi::Function onSlotReady, std::nullptr_t*, NoticeWord* notice) {
  if (env == nullptr || onSlotReady.IsEmpty()) return;
  const std::uint64_t ageMs = GetTickCount64() - TickOfNotice(notice);
  CallCallback(env, onSlotReady,
               {Napi::Number::New(env, SlotOfNotice(notice)), Napi::Number::New(env, static_cast<double>(ageMs))});
}

void DeliverStatus(Napi::Env env, Napi::Function onStatus, std::nullptr_t*, NoticeWord* notice) {
  if (env == nullptr || onStatus.IsEmpty()) return;
  CallCallback(env, onStatus, {Napi::Number::New(env, CodeOfNotice(notice))});
}

}  // namespace qhb
