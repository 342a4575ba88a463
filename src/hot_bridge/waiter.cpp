#include "hot_bridge/waiter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "hot_bridge/layout.h"
#include "hot_bridge/thread_waits.h"
#include "napi/errors.h"

namespace qhb {

Napi::Function HotBridgeWaiter::DefineClass(Napi::Env env) {
  return ObjectWrap::DefineClass(
      env, "HotBridgeWaiter",
      {
          InstanceMethod<&HotBridgeWaiter::WaitSlot>("waitSlot", napi_default),
          InstanceMethod<&HotBridgeWaiter::ClaimSlot>("claimSlot", napi_default),
          InstanceMethod<&HotBridgeWaiter::SignalResult>("signalResult", napi_default),
          InstanceMethod<&HotBridgeWaiter::SignalAsyncInject>("signalAsyncInject", napi_default),
          InstanceMethod<&HotBridgeWaiter::GetMappingBuffer>("getMappingBuffer", napi_default),
          InstanceMethod<&HotBridgeWaiter::ReadRegion>("readRegion", napi_default),
          InstanceMethod<&HotBridgeWaiter::WriteRegion>("writeRegion", napi_default),
          InstanceMethod<&HotBridgeWaiter::CloseMember>("close", napi_default),
      });
}

HotBridgeWaiter::HotBridgeWaiter(const Napi::CallbackInfo& info) : ObjectWrap(info) {
  BridgeResources::ReadOptions(info, "HotBridgeWaiter requires one options object");
}

HotBridgeWaiter::~HotBridgeWaiter() { Close(); }

// Reached from both close() and the destructor; the flag makes the second arrival do nothing, so
// resources are released once.
void HotBridgeWaiter::Close() {
  if (closed) return;
  ReleaseResources(Env());
  closed = true;
}

void HotBridgeWaiter::CloseMember(const Napi::CallbackInfo&) { Close(); }

void HotBridgeWaiter::ThrowIfClosed(Napi::Env env) const {
  if (closed) throw StateError(env, "hot bridge waiter is closed");
}

// Setting the stop event ends the wait in BlockForReadySlot, which then returns -1 and leaves its
// registration.
void HotBridgeWaiter::WakeForExit() const {
  if (stopEvent != nullptr) SetEvent(stopEvent);
}

// InstanceMethod needs a pointer to a member of this class, so each operation of the private base
// gets a forwarder like this one.
Napi::Value HotBridgeWaiter::GetMappingBuffer(const Napi::CallbackInfo& info) {
  return BridgeResources::GetMappingBuffer(info);
}

Napi::Value HotBridgeWaiter::ClaimSlot(const Napi::CallbackInfo& info) { return BridgeResources::ClaimSlot(info); }

void HotBridgeWaiter::SignalResult(const Napi::CallbackInfo& info) { BridgeResources::SignalResult(info); }

void HotBridgeWaiter::SignalAsyncInject(const Napi::CallbackInfo& info) { BridgeResources::SignalAsyncInject(info); }

int HotBridgeWaiter::FindReadySlot() {
  for (std::uint32_t i = 0; i < layout::kSlotCount; ++i) {
    const std::uint32_t slot = (nextSlot + i) % layout::kSlotCount;
    std::uint8_t* header = SlotHeaderAt(slot);
    if (header != nullptr && qhb_read_state(header) == layout::kStateReady) {
      nextSlot = (slot + 1) % layout::kSlotCount;
      return static_cast<int>(slot);
    }
  }
  return -1;
}

// Watching the state bytes spares the wake-up of a blocked thread, but only
// pays where the peer can run meanwhile: on one CPU the spin would only delay
// the peer it waits for.
int HotBridgeWaiter::SpinForReadySlot(std::uint32_t microseconds) {
  if (microseconds == 0 || !MayRunOnSeveralCpus()) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  do {
    // Pausing between looks keeps the loop from hammering the clock and the cache line the peer
    // writes.
    for (int i = 0; i < 16; ++i) CpuRelax();
    const int slot = FindReadySlot();
    if (slot >= 0) return slot;
  } while (std::chrono::steady_clock::now() < until);
  return -1;
}

int HotBridgeWaiter::BlockForReadySlot(const Napi::CallbackInfo& info, std::uint32_t timeoutMs) {
  // Must live as long as the wait: its destructor unregisters on every return and on a throw, and
  // the exit handler waits for that.
  BlockedWait registered(this);
  if (!registered.entered()) return -1;
  // The stop event first: with wait-any the lowest signalled index wins.
  const HANDLE waitList[] = {stopEvent, packetReadyEvents[0], packetReadyEvents[1]};
  constexpr DWORD kWaitCount = sizeof(waitList) / sizeof(waitList[0]);
  // The timeout counts from here, so time already spent spinning comes on top of it.
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    if (EnvironmentStopping(info)) return -1;
    DWORD slice = kStopCheckMs;
    if (timeoutMs != INFINITE) {
      const ULONGLONG elapsed = GetTickCount64() - start;
      if (elapsed >= timeoutMs) return -1;
      // Cannot wrap, as elapsed is below timeoutMs here. With a timeout of 50 and 40 elapsed, the
      // slice is 10 rather than 20.
      slice = static_cast<DWORD>(std::min<ULONGLONG>(slice, timeoutMs - elapsed));
    }
    const DWORD r = WaitForMultipleObjects(kWaitCount, waitList, FALSE, slice);
    // A stop gives the same -1 as a timeout; the caller cannot tell them apart.
    if (r == WAIT_OBJECT_0) return -1;
    // Passes a timeout and the two packet events; a failed or abandoned wait throws.
    if (r != WAIT_TIMEOUT && (r < WAIT_OBJECT_0 + 1 || r >= WAIT_OBJECT_0 + kWaitCount)) {
      throw Win32Error(info.Env(), "WaitForMultipleObjects failed");
    }
    // A signal whose slot is no longer ready (or was never), or a slice that
    // ended: look again, then wait on.
    const int slot = FindReadySlot();
    if (slot >= 0) return slot;
  }
}

Napi::Value HotBridgeWaiter::WaitSlot(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsNumber() || std::isnan(info[0].As<Napi::Number>().DoubleValue())) {
    throw ArgTypeError(env, "waitSlot requires a timeout in milliseconds");
  }
  std::uint32_t spinMicroseconds = 0;
  if (info.Length() >= 2 && !info[1].IsUndefined()) {
    if (!info[1].IsNumber()) throw ArgTypeError(env, "spinMicroseconds must be a number");
    spinMicroseconds = std::min(info[1].As<Napi::Number>().Uint32Value(), kMaxSpinMicroseconds);
  }
  ThrowIfClosed(env);
  const std::uint32_t timeoutMs = TimeoutMsArg(info[0]);

  // The state bytes first: a packet published without its event, or one
  // replaced under a new generation, is found here.
  int slot = FindReadySlot();
  if (slot < 0 && timeoutMs != 0) slot = SpinForReadySlot(spinMicroseconds);
  if (slot < 0 && timeoutMs != 0) slot = BlockForReadySlot(info, timeoutMs);
  return Napi::Number::New(env, slot);
}

void HotBridgeWaiter::ReadRegion(const Napi::CallbackInfo& info) {
  CopyRegion(info, false, view, mappingSize, "hot bridge waiter is closed");
}

void HotBridgeWaiter::WriteRegion(const Napi::CallbackInfo& info) {
  CopyRegion(info, true, view, mappingSize, "hot bridge waiter is closed");
}

}  // namespace qhb
