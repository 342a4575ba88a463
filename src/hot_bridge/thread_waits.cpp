#include "hot_bridge/thread_waits.h"

#include <cmath>
#include <cstring>
#include <string>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#include <immintrin.h>
#endif

#include "hot_bridge/spin_policy.h"
#include "napi/errors.h"
#include "platform/platform.h"
#include "platform/library/qhb_platform.h"

namespace qhb {

namespace {

// The bytes of a TypedArray (a Buffer is one), or of a DataView.
struct ByteView {
  std::uint8_t* data = nullptr;
  std::size_t length = 0;
};

bool ByteViewOf(Napi::Value value, ByteView* bytes) {
  if (value.IsTypedArray()) {
    const Napi::TypedArray array = value.As<Napi::TypedArray>();
    // A kind of view node-addon-api cannot size (a newer element type) is
    // refused rather than copied as nothing.
    if (array.ElementSize() == 0) return false;
    // node-addon-api gives the data only per element type, or through an
    // ArrayBuffer, which a view of a SharedArrayBuffer does not have.
    void* data = nullptr;
    ThrowIfFailed(value.Env(), napi_get_typedarray_info(value.Env(), array, nullptr, nullptr, &data, nullptr, nullptr));
    bytes->data = static_cast<std::uint8_t*>(data);
    bytes->length = array.ByteLength();
    return true;
  }
  if (value.IsDataView()) {
    const Napi::DataView view = value.As<Napi::DataView>();
    bytes->data = static_cast<std::uint8_t*>(view.Data());
    bytes->length = view.ByteLength();
    return true;
  }
  return false;
}

}  // namespace

// The platform library's one exit handler wakes every entered wait and
// waits until each has left.
BlockedWait::BlockedWait(const ExitWakeable* waiter)
    : waiter_(waiter), entered_(qhb_exit_enter(&BlockedWait::WakeAtExit, this) != 0) {}

BlockedWait::~BlockedWait() {
  if (entered_) qhb_exit_leave(&BlockedWait::WakeAtExit, this);
}

void BlockedWait::WakeAtExit(void* context) {
  auto* wait = static_cast<BlockedWait*>(context);
  wait->exitRequested_ = true;
  wait->waiter_->WakeForExit();
}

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

bool MayRunOnSeveralCpus() {
  // Asking costs system calls, on the road a spin exists to shorten.
  static const bool several = [] {
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    const bool maskRead = GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) != FALSE;
    return SpinMayPay(maskRead, static_cast<std::uint64_t>(processMask), GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
  }();
  return several;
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
    throw ArgTypeError(env, std::string(name) + " requires an offset and a TypedArray, DataView or Buffer");
  }
  if (view == nullptr) throw StateError(env, closedMessage);
  const double offset = info[0].As<Napi::Number>().DoubleValue();
  const double size = static_cast<double>(mappingSize);
  const double length = static_cast<double>(bytes.length);
  if (!(offset >= 0) || offset > size || offset != std::floor(offset) || length > size - offset) {
    const std::string shown = info[0].ToString().Utf8Value();
    throw ArgRangeError(env, std::string(name) + ": offset " + shown + " and length " + std::to_string(bytes.length) +
                                 " lie outside the " + std::to_string(mappingSize) + " mapped bytes");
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
