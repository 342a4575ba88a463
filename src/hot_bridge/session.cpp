#include "hot_bridge/session.h"

#include <system_error>

#include "hot_bridge/layout.h"
#include "napi/errors.h"

namespace qhb {

Napi::Function HotBridgeSession::DefineClass(Napi::Env env) {
  return ObjectWrap::DefineClass(
      env, "HotBridgeSession",
      {
          InstanceMethod<&HotBridgeSession::GetMappingBuffer>("getMappingBuffer", napi_default),
          InstanceMethod<&HotBridgeSession::Start>("start", napi_default),
          InstanceMethod<&HotBridgeSession::ClaimSlot>("claimSlot", napi_default),
          InstanceMethod<&HotBridgeSession::SignalResult>("signalResult", napi_default),
          InstanceMethod<&HotBridgeSession::SignalAsyncInject>("signalAsyncInject", napi_default),
          InstanceMethod<&HotBridgeSession::CloseMember>("close", napi_default),
      });
}

HotBridgeSession::HotBridgeSession(const Napi::CallbackInfo& info) : ObjectWrap(info) {
  BridgeResources::ReadOptions(info, "HotBridgeSession requires one options object");
}

HotBridgeSession::~HotBridgeSession() { Close(); }

Napi::Value HotBridgeSession::GetMappingBuffer(const Napi::CallbackInfo& info) {
  return BridgeResources::GetMappingBuffer(info);
}

void HotBridgeSession::Start(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 2 || !info[0].IsFunction() || !info[1].IsFunction()) {
    throw Napi::TypeError::New(env, "start requires slot-ready and status callbacks");
  }
  std::lock_guard<std::mutex> lock(stateMutex);
  if (watcherThread.joinable()) throw Napi::Error::New(env, "hot bridge session already started");
  if (closed) throw Napi::Error::New(env, "hot bridge session is closed");
  if (!ResetEvent(stopEvent)) {
    ThrowWin32Error(env, "ResetEvent failed");
    return;
  }
  stopRequested = false;
  // A process that ends by exit() (process.exit() on the main thread tears
  // no environment down) destroys static objects while native threads go
  // on; the platform library's one exit handler stops this watcher first.
  if (!qhb_exit_enter(&HotBridgeSession::StopWatcherAtExit, this)) {
    throw Napi::Error::New(env, "hot bridge watcher thread could not be started");
  }

  CreateThreadSafeFunctions(lock, env, info[0].As<Napi::Function>(), info[1].As<Napi::Function>());
  try {
    watcherThread = std::thread(&HotBridgeSession::WatchLoop, this);
  } catch (const std::system_error&) {
    // Without a watcher the functions would only keep the event loop alive.
    ReleaseThreadSafeFunctions(lock);
    qhb_exit_leave(&HotBridgeSession::StopWatcherAtExit, this);
    throw Napi::Error::New(env, "hot bridge watcher thread could not be started");
  }
}

// The exit handler's call, on the thread that called exit(). Linux: every
// other thread still runs; stopping and joining the watcher takes one pass
// of its loop, since every call there but the wait returns within a bound
// and the stop event ends the wait. Windows: the library calls nothing when
// ExitProcess has already ended every thread. An environment that ends
// without the process (a worker) has its watchers stopped by Node's own
// cleanup, through the thread-safe functions' finalizers, on both.
void HotBridgeSession::StopWatcherAtExit(void* context) {
  auto* session = static_cast<HotBridgeSession*>(context);
  {
    std::lock_guard<std::mutex> lock(session->stateMutex);
    session->StopWatcher(lock);
  }
  session->LeaveExitRegistry();
}

// Outside stateMutex: a leave waits while the exit handler, on another
// thread, runs StopWatcherAtExit for this session, which takes the mutex.
void HotBridgeSession::LeaveExitRegistry() { qhb_exit_leave(&HotBridgeSession::StopWatcherAtExit, this); }

Napi::Value HotBridgeSession::ClaimSlot(const Napi::CallbackInfo& info) { return BridgeResources::ClaimSlot(info); }

void HotBridgeSession::SignalResult(const Napi::CallbackInfo& info) { BridgeResources::SignalResult(info); }

void HotBridgeSession::SignalAsyncInject(const Napi::CallbackInfo& info) { BridgeResources::SignalAsyncInject(info); }

void HotBridgeSession::CloseMember(const Napi::CallbackInfo&) { Close(); }

void HotBridgeSession::StopWatcher(const std::lock_guard<std::mutex>&) {
  stopRequested = true;
  if (stopEvent != nullptr) SetEvent(stopEvent);
  // The watcher never takes stateMutex and never waits for JavaScript, so
  // joining under the lock cannot deadlock.
  if (watcherThread.joinable()) watcherThread.join();
}

// When an environment ends, the host tears down every thread-safe function
// that is still held before it finalizes the session, and deletes each one
// right after its finalizer. So the finalizer of a function the session still
// holds is the last moment at which the watcher may touch either function: it
// is stopped and joined here, and the session forgets the function, so that
// Close later neither joins nor releases anything that is gone.
void HotBridgeSession::ThreadSafeFunctionGone(TsfnOwner* owner) {
  ForgetThreadSafeFunction(owner);
  LeaveExitRegistry();
}

void HotBridgeSession::ForgetThreadSafeFunction(TsfnOwner* owner) {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (watcherThread.joinable()) {
    // Both functions are closing by now: the watcher's last pass offers every
    // ready slot once more, and the refused post drops it, releasing the peer.
    hostClosing = true;
    StopWatcher(lock);
  }
  if (owner == slotReadyOwner) {
    slotReadyOwner = nullptr;
    slotReadyTsfn = SlotReadyTsfn();
  }
  if (owner == statusOwner) {
    statusOwner = nullptr;
    statusTsfn = StatusTsfn();
  }
}

void HotBridgeSession::Close() {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (closed) return;
    StopWatcher(lock);
    ReleaseThreadSafeFunctions(lock);
    ReleaseResources(Env());
    closed = true;
  }
  LeaveExitRegistry();
}

}  // namespace qhb
