#include "hot_bridge/loop_session.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "hot_bridge/layout.h"
#include "hot_bridge/waiter.h"
#include "napi/errors.h"
#include "platform/platform.h"

namespace qhb {

using platform::HostLoopApi;
using platform::LoopHandle;
using platform::LoopHandleKind;
using platform::LoopWake;
using platform::LoopWakeFailure;

// What the loop's handles point at. It outlives the session when the session
// closes while the loop has yet to run the handles' close callbacks, so the
// handles reach the session only through it, and only while it is set.
struct LoopHandles {
  const HostLoopApi* api = nullptr;
  HotBridgeLoopSession* session = nullptr;
  LoopWake* wake = nullptr;     // woken by the packet-ready events
  LoopHandle* sweep = nullptr;  // the re-announcement timer
  int open = 0;                 // handles initialised and not closed yet
  napi_async_cleanup_hook_handle hook = nullptr;
};

namespace {

// One wake-up serves at most this many packets before the loop runs other
// work again; a peer that keeps both slots busy cannot hold the loop.
constexpr std::uint32_t kMostServedPerWake = 64;

LoopHandles* HandlesOf(LoopHandle* handle, const HostLoopApi* api) {
  return static_cast<LoopHandles*>(api->getData(handle));
}

const HostLoopApi* Api() { return platform::BindHostLoop(); }

void Release(LoopHandles* handles) {
  // The environment's end, if it is ending, waits for this.
  if (handles->hook != nullptr) napi_remove_async_cleanup_hook(handles->hook);
  delete handles;
}

void OnClosed(void* context) {
  auto* handles = static_cast<LoopHandles*>(context);
  if (--handles->open == 0) Release(handles);
}

void OnTimerClosed(LoopHandle* handle) {
  LoopHandles* handles = HandlesOf(handle, Api());
  std::free(handle);
  OnClosed(handles);
}

// The environment is ending (a worker ends, or the main thread's teardown):
// Node runs the loop until every such hook has called back.
void OnEnvironmentCleanup(napi_async_cleanup_hook_handle, void* arg) {
  auto* handles = static_cast<LoopHandles*>(arg);
  if (handles->session != nullptr) handles->session->OnEnvironmentEnding();
}

void WakeSession(void* context, bool failed) {
  auto* handles = static_cast<LoopHandles*>(context);
  if (handles->session != nullptr) handles->session->OnWake(failed);
}

void OnTimer(LoopHandle* handle) {
  LoopHandles* handles = HandlesOf(handle, Api());
  if (handles->session != nullptr) handles->session->OnSweep();
}

// A handle scope for one call from the loop into JavaScript's values.
class LoopScope {
 public:
  explicit LoopScope(napi_env env) : env_(env) { opened_ = napi_open_handle_scope(env, &scope_) == napi_ok; }
  ~LoopScope() {
    if (opened_) napi_close_handle_scope(env_, scope_);
  }
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;
  bool opened() const { return opened_; }

 private:
  napi_env env_;
  napi_handle_scope scope_ = nullptr;
  bool opened_ = false;
};

// A call that cannot run JavaScript and succeeds unless the host has begun
// to stop the environment (see EnvironmentStopping).
bool Stopping(napi_env env) {
  napi_value undefined = nullptr;
  bool same = false;
  return napi_get_undefined(env, &undefined) != napi_ok ||
         napi_strict_equals(env, undefined, undefined, &same) != napi_ok;
}

}  // namespace

Napi::Function HotBridgeLoopSession::DefineClass(Napi::Env env) {
  return ObjectWrap::DefineClass(
      env, "HotBridgeLoopSession",
      {
          InstanceMethod<&HotBridgeLoopSession::GetMappingBuffer>("getMappingBuffer", napi_default),
          InstanceMethod<&HotBridgeLoopSession::Start>("start", napi_default),
          InstanceMethod<&HotBridgeLoopSession::ClaimSlot>("claimSlot", napi_default),
          InstanceMethod<&HotBridgeLoopSession::SignalResult>("signalResult", napi_default),
          InstanceMethod<&HotBridgeLoopSession::SignalAsyncInject>("signalAsyncInject", napi_default),
          InstanceMethod<&HotBridgeLoopSession::ReadRegion>("readRegion", napi_default),
          InstanceMethod<&HotBridgeLoopSession::WriteRegion>("writeRegion", napi_default),
          InstanceMethod<&HotBridgeLoopSession::CloseMember>("close", napi_default),
      });
}

HotBridgeLoopSession::HotBridgeLoopSession(const Napi::CallbackInfo& info) : ObjectWrap(info), env_(info.Env()) {
  BridgeResources::ReadOptions(info, "HotBridgeLoopSession requires one options object");
}

HotBridgeLoopSession::~HotBridgeLoopSession() {
  finalizing = true;
  Close();
}

Napi::Value HotBridgeLoopSession::GetMappingBuffer(const Napi::CallbackInfo& info) {
  return BridgeResources::GetMappingBuffer(info);
}

Napi::Value HotBridgeLoopSession::ClaimSlot(const Napi::CallbackInfo& info) { return BridgeResources::ClaimSlot(info); }

void HotBridgeLoopSession::SignalResult(const Napi::CallbackInfo& info) {
  BridgeResources::SignalResult(info);
  answeredInCallback = true;
}

void HotBridgeLoopSession::SignalAsyncInject(const Napi::CallbackInfo& info) {
  BridgeResources::SignalAsyncInject(info);
}

void HotBridgeLoopSession::ReadRegion(const Napi::CallbackInfo& info) {
  CopyRegion(info, false, view, mappingSize, "hot bridge session is closed");
}

void HotBridgeLoopSession::WriteRegion(const Napi::CallbackInfo& info) {
  CopyRegion(info, true, view, mappingSize, "hot bridge session is closed");
}

void HotBridgeLoopSession::CloseMember(const Napi::CallbackInfo&) { Close(); }

void HotBridgeLoopSession::Close() {
  if (closed) return;
  StopServing();
  ReleaseResources(Env());
  closed = true;
}

void HotBridgeLoopSession::Start(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const std::size_t argc = info.Length();
  if (argc < 2 || argc > 3 || !info[0].IsFunction() || !info[1].IsFunction()) {
    throw ArgTypeError(env, "start requires slot-ready and status callbacks");
  }
  std::uint32_t spin = 0;
  if (argc == 3 && !info[2].IsUndefined()) {
    if (!info[2].IsObject()) throw ArgTypeError(env, "start options must be an object");
    const Napi::Value value = info[2].As<Napi::Object>().Get("spinMicroseconds");
    if (!value.IsUndefined()) {
      if (!value.IsNumber()) throw ArgTypeError(env, "spinMicroseconds must be a number");
      spin = std::min(value.As<Napi::Number>().Uint32Value(), HotBridgeWaiter::kMaxSpinMicroseconds);
    }
  }
  if (closed) throw StateError(env, "hot bridge session is closed");
  if (started) throw StateError(env, "hot bridge session already started");
  // A session starts at most once, also after a start that failed.
  started = true;

  ThrowIfFailed(env, napi_create_reference(env, info[0], 1, &onSlotReady));
  ThrowIfFailed(env, napi_create_reference(env, info[1], 1, &onStatus));
  ThrowIfFailed(env, napi_async_init(env, nullptr, Napi::String::New(env, "hot-bridge-loop"), &asyncContext));
  spinMicroseconds = spin;
  try {
    OpenLoopHandles(env);
  } catch (...) {
    StopServing();
    throw;
  }
  // A started session serves until close, even when JavaScript holds it no
  // longer; the handles keep the loop alive meanwhile, as the session's
  // thread-safe functions do.
  Ref();
  serving = true;
  ArmSweep(GetTickCount64());
}

void HotBridgeLoopSession::OpenLoopHandles(Napi::Env env) {
  const HostLoopApi* api = Api();
  if (api == nullptr) {
    throw Coded(Napi::Error::New(env, "hot bridge: this host does not export its event loop's functions"),
                ErrorKind::kUnsupportedHost);
  }
  uv_loop_s* loop = nullptr;
  ThrowIfFailed(env, napi_get_uv_event_loop(env, &loop));
  auto* hostLoop = reinterpret_cast<platform::HostLoop*>(loop);

  handles = new LoopHandles();
  handles->api = api;
  const auto refused = [&](const char* what, int code) {
    throw SystemError(env, std::string("hot bridge: the event loop refused ") + what, SystemCode{"uv", code});
  };
  handles->sweep = platform::NewLoopHandle(LoopHandleKind::Timer);
  if (handles->sweep == nullptr) throw SystemError(env, "out of memory");
  if (const int r = api->timerInit(hostLoop, handles->sweep)) {
    std::free(handles->sweep);
    handles->sweep = nullptr;
    refused("a timer", r);
  }
  api->setData(handles->sweep, handles);
  ++handles->open;
  int r = 0;
  const LoopWakeFailure failure = platform::OpenLoopWake(hostLoop, packetReadyEvents.data(), packetReadyEvents.size(),
                                                         stopEvent, WakeSession, handles, &handles->wake, &r);
  if (handles->wake != nullptr) ++handles->open;
  if (failure == LoopWakeFailure::EventsUnwatchable) {
    throw Win32Error(env, "hot bridge: the packet-ready events cannot be watched");
  }
  if (failure == LoopWakeFailure::OutOfMemory) throw SystemError(env, "out of memory");
  if (failure == LoopWakeFailure::AsyncRefused) refused("a wake-up handle", r);
  if (failure == LoopWakeFailure::PollRefused) refused("to watch the packet-ready events", r);
  ThrowIfFailed(env, napi_add_async_cleanup_hook(env, OnEnvironmentCleanup, handles, &handles->hook));
  handles->session = this;
  if (!platform::StartLoopWake(handles->wake)) {
    throw SystemError(env, "hot bridge wait thread could not be started");
  }
}

// Ends serving: no callback runs after this returns. The handles close on
// the loop's next turn; the callbacks' references go now.
void HotBridgeLoopSession::StopServing() {
  const bool wasServing = serving;
  serving = false;
  if (handles != nullptr) {
    handles->session = nullptr;
    if (handles->wake != nullptr) platform::CloseLoopWake(handles->wake, OnClosed);
    if (handles->sweep != nullptr) handles->api->close(handles->sweep, OnTimerClosed);
    // Nothing was initialised: nothing will call back.
    if (handles->open == 0) Release(handles);
    handles = nullptr;
  }
  if (asyncContext != nullptr) napi_async_destroy(env_, asyncContext);
  asyncContext = nullptr;
  for (napi_ref* callback : {&onSlotReady, &onStatus}) {
    if (*callback != nullptr) napi_delete_reference(env_, *callback);
    *callback = nullptr;
  }
  // A finalizer runs only once nothing holds the object any more.
  if (wasServing && !finalizing) Unref();
}

// Each call runs in a callback scope, as the host's own calls from its loop
// do: the microtasks and next-tick callbacks it queued run when it returns.
// A callback that throws raises the process's uncaught exception, as an
// exception out of the session's delivery does. False when the environment
// refused the call because it is ending.
bool HotBridgeLoopSession::Call(napi_ref callback, std::uint32_t argc, const napi_value* argv) {
  napi_value function = nullptr;
  napi_value receiver = nullptr;
  napi_callback_scope scope = nullptr;
  if (callback == nullptr || napi_get_reference_value(env_, callback, &function) != napi_ok || function == nullptr ||
      napi_get_undefined(env_, &receiver) != napi_ok ||
      napi_open_callback_scope(env_, Value(), asyncContext, &scope) != napi_ok) {
    return !Stopping(env_);
  }
  napi_value result = nullptr;
  const bool called = napi_call_function(env_, receiver, function, argc, argv, &result) == napi_ok;
  bool pending = false;
  napi_value error = nullptr;
  if (!called && napi_is_exception_pending(env_, &pending) == napi_ok && pending) {
    napi_get_and_clear_last_exception(env_, &error);
  }
  napi_close_callback_scope(env_, scope);
  if (called) return true;
  // A worker terminated under the callback (or by it) ends it with an
  // exception that is the termination, not an error to report.
  if (Stopping(env_)) return false;
  if (error != nullptr) napi_fatal_exception(env_, error);
  return true;
}

bool HotBridgeLoopSession::Announce(std::uint32_t slot, std::uint64_t tick) {
  napi_value argv[2] = {};
  const std::uint64_t ageMs = GetTickCount64() - tick;
  if (napi_create_uint32(env_, slot, &argv[0]) != napi_ok ||
      napi_create_double(env_, static_cast<double>(ageMs), &argv[1]) != napi_ok) {
    return !Stopping(env_);
  }
  answeredInCallback = false;
  if (!Call(onSlotReady, 2, argv)) {
    // As a session whose delivery the ending environment refuses: the
    // packet goes back to the peer.
    DropReadySlots();
    StopServing();
    return false;
  }
  if (!serving) return false;  // closed by the callback
  std::uint8_t* header = SlotHeaderAt(slot);
  if (header != nullptr && qhb_read_state(header) == layout::kStateReady) {
    announce::RecordAnnouncement(slotNotices[slot], announce::PostSlotReadyResult::Queued,
                                 layout::LoadGeneration(header), tick);
  } else {
    announce::ClearNotice(slotNotices[slot]);
  }
  return true;
}

void HotBridgeLoopSession::Report(std::uint32_t code) {
  napi_value argv[1] = {};
  if (napi_create_uint32(env_, code, &argv[0]) == napi_ok) Call(onStatus, 1, argv);
}

bool HotBridgeLoopSession::ServeReadySlots(bool takeSignals, std::uint32_t* served, std::uint32_t* servedSlots) {
  for (std::uint32_t i = 0; i < layout::kSlotCount; ++i) {
    const std::uint32_t slot = (nextSlot + i) % layout::kSlotCount;
    if (*servedSlots & (1u << slot)) continue;
    std::uint8_t* header = SlotHeaderAt(slot);
    if (header == nullptr || qhb_read_state(header) != layout::kStateReady) {
      announce::ClearNotice(slotNotices[slot]);
      continue;
    }
    // The signal is this packet's: its state byte was stored before it.
    if (takeSignals) ResetEvent(packetReadyEvents[slot]);
    nextSlot = (slot + 1) % layout::kSlotCount;
    if (!Announce(slot, GetTickCount64())) return false;
    ++*served;
    *servedSlots |= 1u << slot;
  }
  return true;
}

// Watching the state bytes after an answer spares the loop's next wake-up
// where the peer can run meanwhile; never on one CPU (see SpinMayPay).
int HotBridgeLoopSession::SpinForReadySlot() {
  if (spinMicroseconds == 0 || !MayRunOnSeveralCpus()) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spinMicroseconds);
  do {
    for (int i = 0; i < 16; ++i) CpuRelax();
    for (std::uint32_t slot = 0; slot < layout::kSlotCount; ++slot) {
      std::uint8_t* header = SlotHeaderAt(slot);
      if (header != nullptr && qhb_read_state(header) == layout::kStateReady) return static_cast<int>(slot);
    }
  } while (std::chrono::steady_clock::now() < until);
  return -1;
}

void HotBridgeLoopSession::OnWake(bool failed) {
  if (!serving) return;
  LoopScope scope(env_);
  if (!scope.opened()) return;
  if (failed) {
    // As the session's watcher after a failed wait: the raw result, then no
    // more announcements; the session stays open.
    Report(WAIT_FAILED);
    StopServing();
    return;
  }
  const bool takeSignals = platform::LoopWakeLeavesSignals();
  std::uint32_t served = 0;
  std::uint32_t servedSlots = 0;
  if (!ServeReadySlots(takeSignals, &served, &servedSlots)) return;
  if (served == 0 && takeSignals) {
    // A signal whose slot is not ready (already answered through an earlier
    // notice, or never published): taken, so that the set stops polling
    // readable, and the slots looked at again, since a packet published
    // just before the take has given its signal to it.
    for (HANDLE event : packetReadyEvents) ResetEvent(event);
    if (!ServeReadySlots(false, &served, &servedSlots)) return;
  } else if (takeSignals && packetReadyEvents[0] == packetReadyEvents[1]) {
    // One event for both slots: the take for one slot may have taken the
    // signal of a packet the other slot got meanwhile.
    if (!ServeReadySlots(false, &served, &servedSlots)) return;
  }
  // The spin serves what it finds without taking its signal: the set still
  // polls readable for it, and the next turn of the loop takes it.
  while (answeredInCallback && served < kMostServedPerWake) {
    const int slot = SpinForReadySlot();
    if (slot < 0) break;
    nextSlot = (static_cast<std::uint32_t>(slot) + 1) % layout::kSlotCount;
    if (!Announce(static_cast<std::uint32_t>(slot), GetTickCount64())) return;
    ++served;
  }
  ArmSweep(GetTickCount64());
}

// The sweep, as the watcher's after a wait that timed out.
void HotBridgeLoopSession::OnSweep() {
  if (!serving) return;
  LoopScope scope(env_);
  if (!scope.opened()) return;
  const std::uint64_t now = GetTickCount64();
  sweepDueTick = 0;
  if (!SweepReadySlots(slotNotices, now, [&](std::uint32_t slot) { return Announce(slot, now); })) return;
  ArmSweep(GetTickCount64());
}

// The timer runs until the next sweep falls due (announce::NextSweepTick);
// it is restarted only when that moves earlier, or after a sweep, so that a
// round trip answered at once costs the loop no timer work.
void HotBridgeLoopSession::ArmSweep(std::uint64_t now) {
  if (!serving || handles == nullptr) return;
  std::uint64_t due = 0;
  if (!announce::SweepSooner(slotNotices, now, sweepDueTick, &due)) return;
  sweepDueTick = due;
  handles->api->timerStart(handles->sweep, OnTimer, due - now, 0);
}

// Every slot still ready goes back to the peer, dropped, as the session's
// watcher drops it when the environment ends under it.
void HotBridgeLoopSession::DropReadySlots() {
  for (std::uint32_t slot = 0; slot < layout::kSlotCount; ++slot) {
    std::uint8_t* header = SlotHeaderAt(slot);
    if (header != nullptr && layout::SwapSlotStateFromReady(header, layout::kStateDropped) &&
        slot < resultReadyEvents.size() && resultReadyEvents[slot] != nullptr) {
      SetEvent(resultReadyEvents[slot]);
    }
  }
}

void HotBridgeLoopSession::OnEnvironmentEnding() {
  if (serving) DropReadySlots();
  StopServing();
}

}  // namespace qhb
