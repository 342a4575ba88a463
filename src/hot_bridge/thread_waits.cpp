#include "hot_bridge/thread_waits.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/platform.h"

namespace qhb {

namespace {

// Every wait that blocks right now. exit() destroys static objects while
// other threads go on, among them what the platform layer keeps for their
// waits; so an exit handler wakes every blocked wait and waits until each has
// left. Allocated once and never destroyed, so that it is still there for the
// exit handler and for a wait that starts after it.
struct BlockedWaits {
  std::mutex mutex;
  std::condition_variable left;
  std::set<const ExitWakeable*> waiters;
  std::atomic<bool> exiting{false};
};

BlockedWaits& Blocked() {
  static BlockedWaits* const blocked = new BlockedWaits();
  return *blocked;
}

void LetBlockedWaitsLeaveAtExit() {
  // On Windows this runs after ExitProcess ended every waiting thread, which
  // will never leave: wait for nobody, take no lock (see StopWatchersAtExit).
  if (platform::OtherThreadsEndedByExit()) return;
  BlockedWaits& blocked = Blocked();
  std::unique_lock<std::mutex> lock(blocked.mutex);
  blocked.exiting = true;
  for (const ExitWakeable* waiter : blocked.waiters) waiter->WakeForExit();
  blocked.left.wait(lock, [&] { return blocked.waiters.empty(); });
}

bool MayRunOnSeveralCpus() {
  DWORD_PTR processMask = 0;
  DWORD_PTR systemMask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) return false;
  return std::popcount(static_cast<std::uint64_t>(processMask)) > 1;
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

BlockedWait::BlockedWait(const ExitWakeable* waiter) : waiter_(waiter) {
  // Registered at the first blocking wait, after the platform layer's
  // state it must run before has been constructed.
  static const bool letsWaitsLeave = std::atexit(LetBlockedWaitsLeaveAtExit) == 0;
  (void)letsWaitsLeave;
  BlockedWaits& blocked = Blocked();
  std::lock_guard<std::mutex> lock(blocked.mutex);
  entered_ = !blocked.exiting;
  if (entered_) blocked.waiters.insert(waiter_);
}

BlockedWait::~BlockedWait() {
  if (!entered_) return;
  BlockedWaits& blocked = Blocked();
  std::lock_guard<std::mutex> lock(blocked.mutex);
  blocked.waiters.erase(waiter_);
  blocked.left.notify_all();
}

bool BlockedWait::ProcessExiting() { return Blocked().exiting; }

// Node-API refuses every call that could run JavaScript once the host has
// begun to stop the environment, even one that would not; strict equality of
// a value with itself runs none and is otherwise answered.
bool EnvironmentStopping(const Napi::CallbackInfo& info) {
  bool same = false;
  return napi_strict_equals(info.Env(), info.This(), info.This(), &same) != napi_ok;
}

std::uint32_t TimeoutMsArg(Napi::Value value) {
  const double ms = value.As<Napi::Number>().DoubleValue();
  if (ms < 0 || ms >= static_cast<double>(INFINITE)) return INFINITE;
  return static_cast<std::uint32_t>(ms);
}

bool SpinMayPay() {
  // Asking costs system calls, on the road a spin exists to shorten.
  static const bool mayPay = MayRunOnSeveralCpus();
  return mayPay;
}

void CpuRelax() {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void CopyRegion(const Napi::CallbackInfo& info, bool intoRegion, void* view, std::uint64_t mappingSize,
                const char* closedMessage) {
  Napi::Env env = info.Env();
  const char* name = intoRegion ? "writeRegion" : "readRegion";
  ByteView bytes;
  if (info.Length() < 2 || !info[0].IsNumber() || !ByteViewOf(info[1], &bytes)) {
    throw Napi::TypeError::New(
        env, std::string(name) + " requires an offset and a TypedArray, DataView or Buffer");
  }
  if (view == nullptr) throw Napi::Error::New(env, closedMessage);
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
  // No barrier and no state byte: the protocol's ordering stays with the
  // members that publish and answer. memmove, since the view may alias the region.
  if (intoRegion) {
    std::memmove(region, bytes.data, bytes.length);
  } else {
    std::memmove(bytes.data, region, bytes.length);
  }
}

}  // namespace qhb
