#include "hot_bridge/session.h"

#include "addon/errors.h"
#include "hot_bridge/layout.h"

namespace qhb {

namespace {

HANDLE ToHandle(std::uint64_t value) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

}  // namespace

Napi::Function HotBridgeSession::DefineClass(Napi::Env env) {
  return ObjectWrap::DefineClass(
      env, "HotBridgeSession",
      {
          InstanceMethod<&HotBridgeSession::GetMappingBuffer>("getMappingBuffer", napi_default),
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

void HotBridgeSession::Close() {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (closed) return;
  stopRequested = true;
  if (stopEvent != nullptr) SetEvent(stopEvent);
  if (watcherThread.joinable()) watcherThread.join();

  if (view != nullptr) {
    DetachBuffers(Env());
    UnmapViewOfFile(view);
    view = nullptr;
  }
  if (mappingHandle != nullptr) {
    CloseHandle(mappingHandle);
    mappingHandle = nullptr;
  }
  if (asyncInjectReadyEvent != nullptr) {
    CloseHandle(asyncInjectReadyEvent);
    asyncInjectReadyEvent = nullptr;
  }
  for (HANDLE event : packetReadyEvents) {
    if (event != nullptr) CloseHandle(event);
  }
  for (HANDLE event : resultReadyEvents) {
    if (event != nullptr) CloseHandle(event);
  }
  packetReadyEvents.clear();
  resultReadyEvents.clear();
  if (stopEvent != nullptr) {
    CloseHandle(stopEvent);
    stopEvent = nullptr;
  }
  closed = true;
}

}  // namespace qhb
