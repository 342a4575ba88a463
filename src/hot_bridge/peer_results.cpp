// HotBridgePeer's result(): a native thread per slot waits for the slot's
// result-ready event and settles the promise on the JavaScript thread
// through a thread-safe function. Close, the function's finalizer and the
// process's exit handler each stop the threads, whichever comes first.
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "hot_bridge/bridge_peer.h"
#include "hot_bridge/bridge_peer_internal.h"
#include "napi/errors.h"
#include "platform/library/qhb_platform.h"

namespace qhb {

using namespace peer_detail;

namespace {

ResultNotice* EncodeNotice(std::uint32_t slot) {
  return reinterpret_cast<ResultNotice*>(static_cast<std::uintptr_t>(slot) + 1);
}

std::uint32_t SlotOfNotice(const ResultNotice* notice) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(notice) - 1);
}

void OnResultFunctionFinalized(Napi::Env, PeerResultOwner* owner, PeerResultOwner*) {
  if (owner->peer != nullptr) owner->peer->ResultFunctionGone();
  delete owner;
}

// Settling during an environment's teardown may be refused; nothing is
// thrown from here, since close also runs in the destructor.
void SettleDeferred(napi_env env, napi_deferred deferred, bool resolve, napi_value value) {
  if (value == nullptr) napi_get_undefined(env, &value);
  if (resolve) {
    napi_resolve_deferred(env, deferred, value);
  } else {
    napi_reject_deferred(env, deferred, value);
  }
}

}  // namespace

void DeliverResultNotice(Napi::Env env, Napi::Function, PeerResultOwner* owner, ResultNotice* notice) {
  // An entry discarded at teardown comes without an environment.
  if (env == nullptr || owner == nullptr || owner->peer == nullptr) return;
  owner->peer->SettleResult(env, SlotOfNotice(notice));
}

Napi::Value HotBridgePeer::Result(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* usage = "result requires a slot index and an optional timeout in milliseconds";
  if (info.Length() >= 2 && !info[1].IsUndefined() && !IsTimeout(info[1])) throw ArgTypeError(env, usage);
  const std::uint32_t slot = SlotArg(info, usage);
  ThrowIfClosed(env);
  ThrowUnlessAwaiting(env, slot);
  const std::uint32_t timeoutMs = info.Length() >= 2 && !info[1].IsUndefined() ? TimeoutMsArg(info[1]) : INFINITE;

  StartResultThread(env, slot);
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  // Raw, as the settling is: Close settles from the finalizer too, where
  // node-addon-api's Deferred would throw on a refusal.
  ThrowIfFailed(env, napi_create_promise(env, &deferred, &promise));
  pending[slot] = deferred;
  // A pending result keeps the event loop alive, as a timer would, and its
  // peer: collected meanwhile, the peer would be closed under the promise.
  if (pendingCount++ == 0) {
    resultTsfn.Ref(env);
    Ref();
  }
  {
    std::lock_guard<std::mutex> lock(resultMutex);
    resultWaits[slot].requested = true;
    resultWaits[slot].timeoutMs = timeoutMs;
    resultWaits[slot].done = false;
  }
  resultWake.notify_all();
  return Napi::Value(env, promise);
}

void HotBridgePeer::StartResultThread(Napi::Env env, std::uint32_t slot) {
  if (resultStopping) throw StateError(env, "hot bridge peer is closing");
  if (resultOwner == nullptr) {
    auto owner = std::make_unique<PeerResultOwner>(PeerResultOwner{this});
    resultTsfn = ResultTsfn::New(env, "hot-bridge-peer-result", 0, 1, owner.get(), &OnResultFunctionFinalized,
                                 owner.get());
    resultOwner = owner.release();
    // Only a pending result keeps the event loop alive.
    resultTsfn.Unref(env);
  }
  std::lock_guard<std::mutex> lock(threadsMutex);
  if (resultWaits[slot].thread.joinable()) return;
  // exit() destroys static objects while native threads go on: the
  // platform library's one exit handler stops these threads first.
  if (!inExitRegistry) {
    if (!qhb_exit_enter(&HotBridgePeer::StopResultThreadsAtExit, this)) {
      throw SystemError(env, "hot bridge peer: the result thread could not be started");
    }
    inExitRegistry = true;
  }
  try {
    resultWaits[slot].thread = std::thread(&HotBridgePeer::ResultLoop, this, slot);
  } catch (const std::system_error&) {
    throw SystemError(env, "hot bridge peer: the result thread could not be started");
  }
}

void HotBridgePeer::ResultLoop(std::uint32_t slot) {
  ResultWait& wait = resultWaits[slot];
  std::unique_lock<std::mutex> lock(resultMutex);
  for (;;) {
    resultWake.wait(lock, [&] { return resultStopping.load() || wait.requested; });
    if (resultStopping) return;
    const std::uint32_t timeoutMs = wait.timeoutMs;
    lock.unlock();
    std::uint8_t state = 0;
    const int r = SlicedWait(
        timeoutMs, [&](std::uint32_t ms) { return qhb_peer_wait_result(&peer, slot, ms, &state); },
        [&] { return resultStopping.load(); });
    // The library's error lives on this thread.
    SystemFailure failure = r == QHB_ERROR ? LibraryFailure() : SystemFailure{};
    lock.lock();
    wait.requested = false;
    if (r == kWaitStopped) return;
    wait.done = true;
    wait.code = r;
    wait.state = state;
    wait.failure = std::move(failure);
    lock.unlock();
    // Refused only while the function is closing, when nobody is left to tell.
    resultTsfn.NonBlockingCall(EncodeNotice(slot));
    lock.lock();
  }
}

void HotBridgePeer::SettleResult(Napi::Env env, std::uint32_t slot) {
  int code = 0;
  std::uint8_t state = 0;
  SystemFailure failure;
  {
    std::lock_guard<std::mutex> lock(resultMutex);
    ResultWait& wait = resultWaits[slot];
    if (!wait.done) return;
    wait.done = false;
    code = wait.code;
    state = wait.state;
    failure = std::move(wait.failure);
  }
  napi_deferred deferred = pending[slot];
  if (deferred == nullptr) return;
  pending[slot] = nullptr;
  if (--pendingCount == 0) {
    if (resultOwner != nullptr) resultTsfn.Unref(env);
    Unref();
  }
  if (code == QHB_ERROR) {
    SettleDeferred(env, deferred, false,
                   ErrorValue(env, ErrorKind::kSystem, SystemErrorMessage(failure.what, failure.code), &failure.code));
    return;
  }
  SettleDeferred(env, deferred, true, Outcome(env, slot, code, state));
}

void HotBridgePeer::StopResultThreads() {
  std::lock_guard<std::mutex> lock(threadsMutex);
  {
    std::lock_guard<std::mutex> resultLock(resultMutex);
    resultStopping = true;
  }
  resultWake.notify_all();
  // Each thread ends within one slice of its wait.
  for (ResultWait& wait : resultWaits) {
    if (wait.thread.joinable()) wait.thread.join();
  }
}

// The exit handler's call, on the thread that called exit(): see
// HotBridgeSession::StopWatcherAtExit for what each platform leaves it.
void HotBridgePeer::StopResultThreadsAtExit(void* context) {
  auto* peer = static_cast<HotBridgePeer*>(context);
  peer->StopResultThreads();
  peer->LeaveExitRegistry();
}

// Outside threadsMutex: a leave waits while the exit handler, on another
// thread, runs StopResultThreadsAtExit for this peer, which takes it.
void HotBridgePeer::LeaveExitRegistry() {
  if (inExitRegistry.exchange(false)) qhb_exit_leave(&HotBridgePeer::StopResultThreadsAtExit, this);
}

void HotBridgePeer::ResultFunctionGone() {
  StopResultThreads();
  LeaveExitRegistry();
  resultOwner = nullptr;
  resultTsfn = ResultTsfn();
}

void HotBridgePeer::ReleaseResultFunction() {
  if (resultOwner == nullptr) return;
  resultOwner->peer = nullptr;
  resultOwner = nullptr;
  resultTsfn.Release();
  resultTsfn = ResultTsfn();
}

void HotBridgePeer::EndResults() {
  StopResultThreads();
  LeaveExitRegistry();
  ReleaseResultFunction();
  napi_env env = Env();
  for (std::uint32_t slot = 0; slot < QHB_SLOT_COUNT; ++slot) {
    napi_deferred deferred = pending[slot];
    if (deferred == nullptr) continue;
    pending[slot] = nullptr;
    // An outcome the thread had already found is given, not lost.
    bool done = false;
    int code = 0;
    std::uint8_t state = 0;
    {
      std::lock_guard<std::mutex> lock(resultMutex);
      done = resultWaits[slot].done;
      code = resultWaits[slot].code;
      state = resultWaits[slot].state;
      resultWaits[slot].done = false;
    }
    napi_value value = nullptr;
    const bool resolve = done && code == QHB_OK;
    if (resolve) {
      awaiting[slot] = false;
      napi_create_uint32(env, state, &value);
    } else {
      value = ErrorValue(env, ErrorKind::kInvalidState, "hot bridge peer is closed");
    }
    SettleDeferred(env, deferred, resolve, value);
  }
  if (pendingCount > 0) Unref();
  pendingCount = 0;
}

}  // namespace qhb
