#include "hot_bridge/session.h"

#include <cstdlib>
#include <set>
#include <system_error>

#include "addon/errors.h"
#include "hot_bridge/distinct_handles.h"
#include "hot_bridge/layout.h"

namespace qhb {

namespace {

HANDLE ToHandle(std::uint64_t value) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

// Every session of the process whose watcher runs. A process that ends by
// exit() (process.exit() on the main thread tears no environment down)
// destroys its static objects while native threads go on, among them what
// the platform layer keeps for the watcher's waits; so an exit handler stops
// and joins every watcher first. It is registered at the first start, after
// everything it must run before has been constructed.
std::mutex runningMutex;
std::set<HotBridgeSession*> running;

// The one argument of claimSlot and signalResult, converted as Node-API's
// unsigned 32-bit conversion does (so -1 becomes 4294967295).
std::uint32_t SlotIndexArg(const Napi::CallbackInfo& info, const char* usage) {
  if (info.Length() != 1 || !info[0].IsNumber()) throw Napi::TypeError::New(info.Env(), usage);
  return info[0].As<Napi::Number>().Uint32Value();
}

}  // namespace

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
  try {
    ReadOptions(info);
  } catch (...) {
    // A thrown error destroys the object without running the destructor: give
    // back the view, but leave the handle values with the caller.
    if (view != nullptr) UnmapViewOfFile(view);
    throw;
  }
}

void HotBridgeSession::ReadOptions(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !IsObjectOrFunction(info[0])) {
    throw Napi::TypeError::New(env, "HotBridgeSession requires one options object");
  }
  Napi::Object options = info[0].As<Napi::Object>();

  mappingSize = options.Get("mappingSize").As<Napi::Number>().Uint32Value();
  if (mappingSize == 0) throw Napi::TypeError::New(env, "mappingSize must be a positive integer");

  mappingHandle = ToHandle(HandleFromBigInt(options.Get("mappingHandle"), "mappingHandle"));
  view = MapViewOfFile(mappingHandle, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(mappingSize));
  if (view == nullptr) {
    ThrowWin32Error(env, "MapViewOfFile failed");
    return;
  }

  asyncInjectReadyEvent = ToHandle(
      HandleFromBigInt(options.Get("asyncInjectReadyEventHandle"), "asyncInjectReadyEventHandle"));

  Napi::Value slotHandles = options.Has("slotHandles") ? options.Get("slotHandles") : env.Undefined();
  if (!slotHandles.IsArray()) throw Napi::TypeError::New(env, "slotHandles must be an array");
  Napi::Array slots = slotHandles.As<Napi::Array>();
  if (slots.Length() != layout::kSlotCount) {
    throw Napi::TypeError::New(env, "slotHandles must have exactly two entries");
  }
  packetReadyEvents.reserve(layout::kSlotCount);
  resultReadyEvents.reserve(layout::kSlotCount);
  for (std::uint32_t i = 0; i < layout::kSlotCount; ++i) {
    // A getter of an earlier entry may have resized the array: the session
    // takes exactly two entries or none.
    if (slots.Length() != layout::kSlotCount) {
      throw Napi::TypeError::New(env, "slotHandles must have exactly two entries");
    }
    Napi::Value entry = slots.Get(i);
    if (!IsObjectOrFunction(entry)) {
      throw Napi::TypeError::New(env, "slot handle entry must be an object");
    }
    Napi::Object slot = entry.As<Napi::Object>();
    packetReadyEvents.push_back(
        ToHandle(HandleFromBigInt(slot.Get("packetReadyEventHandle"), "packetReadyEventHandle")));
    resultReadyEvents.push_back(
        ToHandle(HandleFromBigInt(slot.Get("resultReadyEventHandle"), "resultReadyEventHandle")));
  }

  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent == nullptr) ThrowWin32Error(env, "CreateEventW failed");
}

HotBridgeSession::~HotBridgeSession() { Close(); }

std::uint8_t* HotBridgeSession::SlotHeaderAt(std::uint32_t slot) const {
  return layout::SlotHeaderAt(view, mappingSize, slot);
}

Napi::Value HotBridgeSession::GetMappingBuffer(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (view == nullptr) throw Napi::Error::New(env, "hot bridge mapping is closed");
  Napi::ArrayBuffer buffer = Napi::ArrayBuffer::New(env, view, static_cast<size_t>(mappingSize));
  // Forget the buffers that have been collected, now and then, so that the
  // list stays proportional to the buffers alive.
  if (buffers.size() >= buffersPruneAt) {
    std::vector<Napi::Reference<Napi::ArrayBuffer>> alive;
    for (auto& ref : buffers) {
      if (!ref.Value().IsEmpty()) alive.push_back(std::move(ref));
    }
    buffers = std::move(alive);
    buffersPruneAt = buffers.size() * 2 + 16;
  }
  buffers.push_back(Napi::Weak(buffer));
  return buffer;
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

  CreateThreadSafeFunctions(lock, env, info[0].As<Napi::Function>(), info[1].As<Napi::Function>());
  try {
    watcherThread = std::thread(&HotBridgeSession::WatchLoop, this);
  } catch (const std::system_error&) {
    // Without a watcher the functions would only keep the event loop alive.
    ReleaseThreadSafeFunctions(lock);
    throw Napi::Error::New(env, "hot bridge watcher thread could not be started");
  }
  static const bool stopsAtExit = std::atexit(StopWatchersAtExit) == 0;
  (void)stopsAtExit;
  std::lock_guard<std::mutex> runningLock(runningMutex);
  running.insert(this);
}

// What the exit handler finds depends on the platform. Linux: exit() runs
// it first, with every other thread still running, before static objects
// are destroyed: it stops and joins each watcher, which takes one pass of
// the watcher's loop, since every call there but the wait returns at once
// and the stop event ends the wait. Windows: a DLL's exit handlers run at
// DLL_PROCESS_DETACH, after ExitProcess has ended every other thread
// wherever it was, possibly holding one of these locks, and under the loader
// lock: there is nothing left to stop, and taking a lock could hang the
// exit, so it returns at once. An environment that ends without the process
// (a worker) has its watchers stopped by Node's own cleanup, through the
// thread-safe functions' finalizers, on both.
void HotBridgeSession::StopWatchersAtExit() {
  if (platform::OtherThreadsEndedByExit()) return;
  std::set<HotBridgeSession*> sessions;
  {
    std::lock_guard<std::mutex> lock(runningMutex);
    sessions.swap(running);
  }
  for (HotBridgeSession* session : sessions) {
    std::lock_guard<std::mutex> lock(session->stateMutex);
    session->StopWatcher(lock);
  }
}

Napi::Value HotBridgeSession::ClaimSlot(const Napi::CallbackInfo& info) {
  const std::uint32_t index = SlotIndexArg(info, "claimSlot requires a slot index");
  if (index >= layout::kSlotCount) throw Napi::RangeError::New(info.Env(), "slot index out of range");
  std::uint8_t* header = SlotHeaderAt(index);
  const bool claimed = header != nullptr && layout::SwapSlotStateFromReady(header, layout::kStateClaimed);
  return Napi::Boolean::New(info.Env(), claimed);
}

void HotBridgeSession::SignalResult(const Napi::CallbackInfo& info) {
  const std::uint32_t index = SlotIndexArg(info, "signalResult requires a slot index");
  if (index >= resultReadyEvents.size()) {
    throw Napi::RangeError::New(info.Env(), "slot index out of range");
  }
  // Everything JavaScript wrote into the region is visible before the peer wakes.
  layout::FullBarrier();
  if (!SetEvent(resultReadyEvents[index])) ThrowWin32Error(info.Env(), "SetEvent failed");
}

void HotBridgeSession::SignalAsyncInject(const Napi::CallbackInfo& info) {
  if (asyncInjectReadyEvent == nullptr) {
    throw Napi::Error::New(info.Env(), "async inject event handle is closed");
  }
  layout::FullBarrier();
  if (!SetEvent(asyncInjectReadyEvent)) ThrowWin32Error(info.Env(), "SetEvent failed");
}

void HotBridgeSession::CloseMember(const Napi::CallbackInfo&) { Close(); }

void HotBridgeSession::DetachBuffers(Napi::Env env) {
  for (auto& ref : buffers) {
    napi_value value = nullptr;
    // A buffer already collected, or an environment past the point where
    // values can be reached, leaves nothing to detach.
    if (napi_get_reference_value(env, ref, &value) == napi_ok && value != nullptr) {
      napi_detach_arraybuffer(env, value);
    }
  }
  buffers.clear();
}

void HotBridgeSession::StopWatcher(const std::lock_guard<std::mutex>&) {
  stopRequested = true;
  if (stopEvent != nullptr) SetEvent(stopEvent);
  // The watcher never takes stateMutex and never waits for JavaScript, so
  // joining under the lock cannot deadlock.
  if (watcherThread.joinable()) watcherThread.join();
  std::lock_guard<std::mutex> runningLock(runningMutex);
  running.erase(this);
}

// When an environment ends, the host tears down every thread-safe function
// that is still held before it finalizes the session, and deletes each one
// right after its finalizer. So the finalizer of a function the session still
// holds is the last moment at which the watcher may touch either function: it
// is stopped and joined here, and the session forgets the function, so that
// Close later neither joins nor releases anything that is gone.
void HotBridgeSession::ThreadSafeFunctionGone(TsfnOwner* owner) {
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
  std::lock_guard<std::mutex> lock(stateMutex);
  if (closed) return;
  StopWatcher(lock);
  ReleaseThreadSafeFunctions(lock);

  if (view != nullptr) {
    DetachBuffers(Env());
    UnmapViewOfFile(view);
    view = nullptr;
  }
  std::vector<HANDLE> taken = {mappingHandle, asyncInjectReadyEvent};
  taken.insert(taken.end(), packetReadyEvents.begin(), packetReadyEvents.end());
  taken.insert(taken.end(), resultReadyEvents.begin(), resultReadyEvents.end());
  taken.push_back(stopEvent);
  for (HANDLE handle : DistinctHandles(taken)) CloseHandle(handle);
  mappingHandle = nullptr;
  asyncInjectReadyEvent = nullptr;
  packetReadyEvents.clear();
  resultReadyEvents.clear();
  stopEvent = nullptr;
  closed = true;
}

}  // namespace qhb
