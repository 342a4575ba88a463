#include "hot_bridge/bridge_resources.h"

#include <string>
#include <utility>

#include "addon/errors.h"
#include "hot_bridge/distinct_handles.h"
#include "hot_bridge/layout.h"

namespace qhb {

namespace {

HANDLE ToHandle(std::uint64_t value) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

// The one argument of claimSlot and signalResult, converted as Node-API's
// unsigned 32-bit conversion does (so -1 becomes 4294967295).
std::uint32_t SlotIndexArg(const Napi::CallbackInfo& info, const char* usage) {
  if (info.Length() != 1 || !info[0].IsNumber()) throw Napi::TypeError::New(info.Env(), usage);
  return info[0].As<Napi::Number>().Uint32Value();
}

}  // namespace

void BridgeResources::ReadOptions(const Napi::CallbackInfo& info, const char* usage) {
  try {
    ReadOptionsInOrder(info, usage);
  } catch (...) {
    // A thrown error destroys the owner without closing anything: give back
    // the view, but leave the handle values with the caller.
    if (view != nullptr) UnmapViewOfFile(view);
    view = nullptr;
    throw;
  }
}

void ReadBridgeOptions(const Napi::CallbackInfo& info, const char* usage, BridgeOptionValues* out,
                       const std::function<bool()>& afterMapping) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !IsObjectOrFunction(info[0])) throw Napi::TypeError::New(env, usage);
  Napi::Object options = info[0].As<Napi::Object>();

  out->mappingSize = options.Get("mappingSize").As<Napi::Number>().Uint32Value();
  if (out->mappingSize == 0) throw Napi::TypeError::New(env, "mappingSize must be a positive integer");

  out->mapping = HandleFromBigInt(options.Get("mappingHandle"), "mappingHandle");
  if (afterMapping && !afterMapping()) return;

  out->asyncInject = HandleFromBigInt(options.Get("asyncInjectReadyEventHandle"), "asyncInjectReadyEventHandle");

  Napi::Value slotHandles = options.Has("slotHandles") ? options.Get("slotHandles") : env.Undefined();
  if (!slotHandles.IsArray()) throw Napi::TypeError::New(env, "slotHandles must be an array");
  Napi::Array slots = slotHandles.As<Napi::Array>();
  if (slots.Length() != layout::kSlotCount) {
    throw Napi::TypeError::New(env, "slotHandles must have exactly two entries");
  }
  for (std::uint32_t i = 0; i < layout::kSlotCount; ++i) {
    // A getter of an earlier entry may have resized the array: the owner
    // takes exactly two entries or none.
    if (slots.Length() != layout::kSlotCount) {
      throw Napi::TypeError::New(env, "slotHandles must have exactly two entries");
    }
    Napi::Value entry = slots.Get(i);
    if (!IsObjectOrFunction(entry)) {
      throw Napi::TypeError::New(env, "slot handle entry must be an object");
    }
    Napi::Object slot = entry.As<Napi::Object>();
    out->packetReady[i] = HandleFromBigInt(slot.Get("packetReadyEventHandle"), "packetReadyEventHandle");
    out->resultReady[i] = HandleFromBigInt(slot.Get("resultReadyEventHandle"), "resultReadyEventHandle");
  }
}

void BridgeResources::ReadOptionsInOrder(const Napi::CallbackInfo& info, const char* usage) {
  Napi::Env env = info.Env();
  BridgeOptionValues values;
  // The view is mapped as soon as its handle is known, so that a bad event
  // handle is reported only once the mapping has been tried.
  bool mapped = true;
  ReadBridgeOptions(info, usage, &values, [&] {
    mappingSize = values.mappingSize;
    mappingHandle = ToHandle(values.mapping);
    view = MapViewOfFile(mappingHandle, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(mappingSize));
    mapped = view != nullptr;
    if (!mapped) ThrowWin32Error(env, "MapViewOfFile failed");
    return mapped;
  });
  if (!mapped) return;

  asyncInjectReadyEvent = ToHandle(values.asyncInject);
  for (std::uint32_t i = 0; i < layout::kSlotCount; ++i) {
    packetReadyEvents.push_back(ToHandle(values.packetReady[i]));
    resultReadyEvents.push_back(ToHandle(values.resultReady[i]));
  }

  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent == nullptr) ThrowWin32Error(env, "CreateEventW failed");
}

std::uint8_t* BridgeResources::SlotHeaderAt(std::uint32_t slot) const {
  return layout::SlotHeaderAt(view, mappingSize, slot);
}

Napi::Value ViewBuffers::Hand(Napi::Env env, void* view, std::size_t size, const char* copyingClass) {
  napi_value raw = nullptr;
  const napi_status status = napi_create_external_arraybuffer(env, view, size, nullptr, nullptr, &raw);
  // Hosts whose JavaScript heap lives in a sandbox (Electron's memory cage)
  // refuse buffers over memory they did not allocate.
  if (status == napi_no_external_buffers_allowed) {
    throw Napi::Error::New(env, std::string("hot bridge: this host does not allow external ArrayBuffers; use ") +
                                    copyingClass + "'s readRegion/writeRegion");
  }
  if (status != napi_ok) throw Napi::Error::New(env);
  Napi::ArrayBuffer buffer(env, raw);
  // Forget the buffers that have been collected, now and then, so that the
  // list stays proportional to the buffers alive.
  if (buffers.size() >= pruneAt) {
    std::vector<Napi::Reference<Napi::ArrayBuffer>> alive;
    for (auto& ref : buffers) {
      if (!ref.Value().IsEmpty()) alive.push_back(std::move(ref));
    }
    buffers = std::move(alive);
    pruneAt = buffers.size() * 2 + 16;
  }
  buffers.push_back(Napi::Weak(buffer));
  return buffer;
}

void ViewBuffers::DetachAll(Napi::Env env) {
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

Napi::Value BridgeResources::GetMappingBuffer(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (view == nullptr) throw Napi::Error::New(env, "hot bridge mapping is closed");
  return buffers.Hand(env, view, static_cast<std::size_t>(mappingSize), "HotBridgeWaiter");
}

Napi::Value BridgeResources::ClaimSlot(const Napi::CallbackInfo& info) {
  const std::uint32_t index = SlotIndexArg(info, "claimSlot requires a slot index");
  if (index >= layout::kSlotCount) throw Napi::RangeError::New(info.Env(), "slot index out of range");
  std::uint8_t* header = SlotHeaderAt(index);
  const bool claimed = header != nullptr && layout::SwapSlotStateFromReady(header, layout::kStateClaimed);
  return Napi::Boolean::New(info.Env(), claimed);
}

void BridgeResources::SignalResult(const Napi::CallbackInfo& info) {
  const std::uint32_t index = SlotIndexArg(info, "signalResult requires a slot index");
  if (index >= resultReadyEvents.size()) {
    throw Napi::RangeError::New(info.Env(), "slot index out of range");
  }
  // Everything JavaScript wrote into the region is visible before the peer wakes.
  layout::FullBarrier();
  if (!SetEvent(resultReadyEvents[index])) ThrowWin32Error(info.Env(), "SetEvent failed");
}

void BridgeResources::SignalAsyncInject(const Napi::CallbackInfo& info) {
  if (asyncInjectReadyEvent == nullptr) {
    throw Napi::Error::New(info.Env(), "async inject event handle is closed");
  }
  layout::FullBarrier();
  if (!SetEvent(asyncInjectReadyEvent)) ThrowWin32Error(info.Env(), "SetEvent failed");
}

void BridgeResources::ReleaseResources(Napi::Env env) {
  if (view != nullptr) {
    buffers.DetachAll(env);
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
}

}  // namespace qhb
