#include "hot_bridge/waiter.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#include <immintrin.h>
#endif

#include "addon/errors.h"
#include "extras/extras.h"
#include "hot_bridge/layout.h"

namespace qhb {

namespace {

// Registers one blocking wait with the platform library's exit handler:
// exit() destroys static objects while other threads go on, so the handler
// wakes every blocked waitSlot and waits until each has left. entered() is
// false once the process is exiting, and the wait must not block then.
class BlockedWait {
 public:
  explicit BlockedWait(HotBridgeWaiter* waiter)
      : waiter_(waiter), entered_(qhb_exit_enter(&BlockedWait::WakeAtExit, waiter) != 0) {}
  ~BlockedWait() {
    if (entered_) qhb_exit_leave(&BlockedWait::WakeAtExit, waiter_);
  }
  BlockedWait(const BlockedWait&) = delete;
  BlockedWait& operator=(const BlockedWait&) = delete;

  bool entered() const { return entered_; }

 private:
  static void WakeAtExit(void* waiter) { static_cast<HotBridgeWaiter*>(waiter)->WakeForExit(); }

  HotBridgeWaiter* waiter_;
  bool entered_;
};

// True once the host has begun to stop this environment (worker.terminate(),
// or process.exit() stopping every worker before the process ends). Node-API
// then refuses every call that could run JavaScript, even one that would not;
// strict equality of a value with itself runs none and is otherwise answered.
bool EnvironmentStopping(const Napi::CallbackInfo& info) {
  bool same = false;
  return napi_strict_equals(info.Env(), info.This(), info.This(), &same) != napi_ok;
}

// Whole milliseconds; a negative value, Infinity, or one that does not fit
// below INFINITE waits without end, as Win32's -1 does.
std::uint32_t TimeoutMsArg(Napi::Value value) {
  const double ms = value.As<Napi::Number>().DoubleValue();
  if (ms < 0 || ms >= static_cast<double>(INFINITE)) return INFINITE;
  return static_cast<std::uint32_t>(ms);
}

bool MayRunOnSeveralCpus() {
  DWORD_PTR processMask = 0;
  DWORD_PTR systemMask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) return false;
  return std::popcount(static_cast<std::uint64_t>(processMask)) > 1;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The bytes of a TypedArray (a Buffer is one), or of a DataView.
struct ByteView {
  std::uint8_t* data = nullptr;
  std::size_t length = 0;
};

bool ByteViewOf(Napi::Value value, ByteView* bytes) {
  napi_env env = value.Env();
  void* data = nullptr;
  if (value.IsTypedArray()) {
    napi_typedarray_type type;
    std::size_t count = 0;
    if (napi_get_typedarray_info(env, value, &type, &count, &data, nullptr, nullptr) != napi_ok) {
      throw Napi::Error::New(env);
    }
    std::size_t elementSize = 1;
    switch (type) {
      case napi_int16_array:
      case napi_uint16_array:
        elementSize = 2;
        break;
      case napi_int32_array:
      case napi_uint32_array:
      case napi_float32_array:
        elementSize = 4;
        break;
      case napi_float64_array:
      case napi_bigint64_array:
      case napi_biguint64_array:
        elementSize = 8;
        break;
      default:
        break;
    }
    bytes->data = static_cast<std::uint8_t*>(data);
    bytes->length = count * elementSize;
    return true;
  }
  if (value.IsDataView()) {
    std::size_t length = 0;
    if (napi_get_dataview_info(env, value, &length, &data, nullptr, nullptr) != napi_ok) {
      throw Napi::Error::New(env);
    }
    bytes->data = static_cast<std::uint8_t*>(data);
    bytes->length = length;
    return true;
  }
  return false;
}

}  // namespace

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

void HotBridgeWaiter::Close() {
  if (closed) return;
  ReleaseResources(Env());
  closed = true;
}

void HotBridgeWaiter::CloseMember(const Napi::CallbackInfo&) { Close(); }

void HotBridgeWaiter::ThrowIfClosed(Napi::Env env) const {
  if (closed) throw Napi::Error::New(env, "hot bridge waiter is closed");
}

void HotBridgeWaiter::WakeForExit() const {
  if (stopEvent != nullptr) SetEvent(stopEvent);
}

Napi::Value HotBridgeWaiter::GetMappingBuffer(const Napi::CallbackInfo& info) {
  return BridgeResources::GetMappingBuffer(info);
}

Napi::Value HotBridgeWaiter::ClaimSlot(const Napi::CallbackInfo& info) {
  return BridgeResources::ClaimSlot(info);
}

void HotBridgeWaiter::SignalResult(const Napi::CallbackInfo& info) { BridgeResources::SignalResult(info); }

void HotBridgeWaiter::SignalAsyncInject(const Napi::CallbackInfo& info) {
  BridgeResources::SignalAsyncInject(info);
}

int HotBridgeWaiter::FindReadySlot() {
  for (std::uint32_t i = 0; i < layout::kSlotCount; ++i) {
    const std::uint32_t slot = (nextSlot + i) % layout::kSlotCount;
    std::uint8_t* header = SlotHeaderAt(slot);
    if (header != nullptr && layout::LoadSlotState(header) == layout::kStateReady) {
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
  // Read once per process: asking costs system calls, on the road the spin
  // exists to shorten.
  static const bool spinMayPay = MayRunOnSeveralCpus();
  if (microseconds == 0 || !spinMayPay) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  do {
    for (int i = 0; i < 16; ++i) CpuRelax();
    const int slot = FindReadySlot();
    if (slot >= 0) return slot;
  } while (std::chrono::steady_clock::now() < until);
  return -1;
}

int HotBridgeWaiter::BlockForReadySlot(const Napi::CallbackInfo& info, std::uint32_t timeoutMs) {
  BlockedWait registered(this);
  if (!registered.entered()) return -1;
  // The stop event first: with wait-any the lowest signalled index wins.
  const HANDLE waitList[] = {stopEvent, packetReadyEvents[0], packetReadyEvents[1]};
  constexpr DWORD kWaitCount = sizeof(waitList) / sizeof(waitList[0]);
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    if (EnvironmentStopping(info)) return -1;
    DWORD slice = kStopCheckMs;
    if (timeoutMs != INFINITE) {
      const ULONGLONG elapsed = GetTickCount64() - start;
      if (elapsed >= timeoutMs) return -1;
      slice = static_cast<DWORD>(std::min<ULONGLONG>(slice, timeoutMs - elapsed));
    }
    const DWORD r = WaitForMultipleObjects(kWaitCount, waitList, FALSE, slice);
    if (r == WAIT_OBJECT_0) return -1;
    if (r != WAIT_TIMEOUT && (r < WAIT_OBJECT_0 + 1 || r >= WAIT_OBJECT_0 + kWaitCount)) {
      ThrowWin32Error(info.Env(), "WaitForMultipleObjects failed");
      return -1;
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
    throw Napi::TypeError::New(env, "waitSlot requires a timeout in milliseconds");
  }
  std::uint32_t spinMicroseconds = 0;
  if (info.Length() >= 2 && !info[1].IsUndefined()) {
    if (!info[1].IsNumber()) throw Napi::TypeError::New(env, "spinMicroseconds must be a number");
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

void HotBridgeWaiter::CopyRegion(const Napi::CallbackInfo& info, bool intoRegion) {
  Napi::Env env = info.Env();
  const char* name = intoRegion ? "writeRegion" : "readRegion";
  ByteView bytes;
  if (info.Length() < 2 || !info[0].IsNumber() || !ByteViewOf(info[1], &bytes)) {
    throw Napi::TypeError::New(
        env, std::string(name) + " requires an offset and a TypedArray, DataView or Buffer");
  }
  ThrowIfClosed(env);
  const double offset = info[0].As<Napi::Number>().DoubleValue();
  const double size = static_cast<double>(mappingSize);
  const double length = static_cast<double>(bytes.length);
  if (!(offset >= 0) || offset > size || offset != std::floor(offset) || length > size - offset) {
    const std::string shown = info[0].ToString().Utf8Value();
    throw Napi::RangeError::New(env, std::string(name) + ": offset " + shown + " and length " +
                                         std::to_string(bytes.length) + " lie outside the " +
                                         std::to_string(mappingSize) + " mapped bytes");
  }
  if (bytes.length == 0) return;
  std::uint8_t* region = static_cast<std::uint8_t*>(view) + static_cast<std::uint64_t>(offset);
  // No barrier and no state byte: the protocol's ordering stays with
  // claimSlot and signalResult. memmove, since the view may alias the region.
  if (intoRegion) {
    std::memmove(region, bytes.data, bytes.length);
  } else {
    std::memmove(bytes.data, region, bytes.length);
  }
}

void HotBridgeWaiter::ReadRegion(const Napi::CallbackInfo& info) { CopyRegion(info, false); }

void HotBridgeWaiter::WriteRegion(const Napi::CallbackInfo& info) { CopyRegion(info, true); }

namespace extras {

void RegisterWaiter(Napi::Env env, Napi::Object exports) {
  exports.Set("HotBridgeWaiter", HotBridgeWaiter::DefineClass(env));
}

}  // namespace extras

}  // namespace qhb
