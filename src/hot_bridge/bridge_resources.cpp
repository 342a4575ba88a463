#include "hot_bridge/bridge_resources.h"

#include <string>
#include <utility>

#include "hot_bridge/layout.h"
#include "napi/errors.h"
#include "platform/library/qhb_handle_owners.h"

namespace qhb {

namespace {

// The code of a view refused for pages that are not committed read-write:
// the error Windows gives for an access to an address that has none.
constexpr DWORD kViewNotCommitted = ERROR_INVALID_ADDRESS;

HANDLE ToHandle(std::uint64_t value) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)); }

void CloseValue(std::uint64_t value) { CloseHandle(ToHandle(value)); }

// The one argument of claimSlot and signalResult, converted as Node-API's
// unsigned 32-bit conversion does (so -1 becomes 4294967295).
std::uint32_t SlotIndexArg(const Napi::CallbackInfo& info, const char* usage) {
  if (info.Length() != 1 || !info[0].IsNumber()) throw ArgTypeError(info.Env(), usage);
  return info[0].As<Napi::Number>().Uint32Value();
}

}  // namespace

void BridgeResources::ReadOptions(const Napi::CallbackInfo& info, const char* usage) {
  try {
    ReadOptionsInOrder(info, usage);
  } catch (...) {
    // A thrown error destroys the owner without closing anything: give back
    // the view, and every handle value to where it came from.
    if (view != nullptr) UnmapViewOfFile(view);
    view = nullptr;
    GiveBackTaken(false);
    throw;
  }
}

HandleClaims::HandleClaims() : owner(qhb_owners_new(0)) { taken.reserve(6); }

std::uint64_t HandleClaims::Take(Napi::Env env, Napi::Value value, const char* key) {
  const std::uint64_t raw = HandleFromBigInt(value, key);
  for (const Taken& t : taken) {
    if (t.value == raw) return raw;  // one value for several options
  }
  std::uint64_t fromSet = 0;
  const int result = owner == 0 ? QHB_OWNERS_FAILED : qhb_owners_take(owner, raw, &fromSet);
  if (result == QHB_OWNERS_REFUSED) {
    throw Coded(Napi::Error::New(env, std::string(key) + " belongs to another session or waiter"),
                ErrorKind::kInvalidArgument);
  }
  if (result == QHB_OWNERS_FAILED) throw SystemError(env, "out of memory recording the handle owners");
  taken.push_back({raw, fromSet});
  return raw;
}

void HandleClaims::GiveBack(bool closeCallers) {
  for (const Taken& t : taken) {
    const bool ours = (closeCallers && t.fromSet == 0) || qhb_owners_give_back(owner, t.value, t.fromSet) != 0;
    if (ours) qhb_owners_close(owner, t.value, CloseValue);
  }
  taken.clear();
}

void HandleClaims::CloseAll() {
  // One value given for several options is one handle: the record closes it
  // once, and never a number another owner holds by now.
  for (const Taken& t : taken) qhb_owners_close(owner, t.value, CloseValue);
  taken.clear();
}

void HandleClaims::ForgetClosed() {
  for (const Taken& t : taken) qhb_owners_close(owner, t.value, [](std::uint64_t) {});
  taken.clear();
}

void BridgeResources::GiveBackTaken(bool closeCallers) {
  claims.GiveBack(closeCallers);
  mappingHandle = nullptr;
  asyncInjectReadyEvent = nullptr;
  packetReadyEvents.clear();
  resultReadyEvents.clear();
}

void ReadBridgeOptions(const Napi::CallbackInfo& info, const char* usage, BridgeOptionValues* out,
                       const std::function<std::uint64_t(Napi::Value value, const char* key)>& readHandle,
                       const std::function<bool()>& afterMapping) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !IsObjectOrFunction(info[0])) throw ArgTypeError(env, usage);
  Napi::Object options = info[0].As<Napi::Object>();

  const Napi::Value mappingSize = options.Get("mappingSize");
  try {
    out->mappingSize = mappingSize.As<Napi::Number>().Uint32Value();
  } catch (const Napi::Error& refusal) {
    // Node-API's refusal of a value that is no number, in the host's words.
    throw Coded(refusal, ErrorKind::kInvalidArgument);
  }
  if (out->mappingSize == 0) throw ArgTypeError(env, "mappingSize must be a positive integer");

  out->mapping = readHandle(options.Get("mappingHandle"), "mappingHandle");
  if (afterMapping && !afterMapping()) return;

  out->asyncInject = readHandle(options.Get("asyncInjectReadyEventHandle"), "asyncInjectReadyEventHandle");

  Napi::Value slotHandles = options.Has("slotHandles") ? options.Get("slotHandles") : env.Undefined();
  if (!slotHandles.IsArray()) throw ArgTypeError(env, "slotHandles must be an array");
  Napi::Array slots = slotHandles.As<Napi::Array>();
  if (slots.Length() != layout::kSlotCount) {
    throw ArgTypeError(env, "slotHandles must have exactly two entries");
  }
  for (std::uint32_t i = 0; i < layout::kSlotCount; ++i) {
    // A getter of an earlier entry may have resized the array: the owner
    // takes exactly two entries or none.
    if (slots.Length() != layout::kSlotCount) {
      throw ArgTypeError(env, "slotHandles must have exactly two entries");
    }
    Napi::Value entry = slots.Get(i);
    if (!IsObjectOrFunction(entry)) {
      throw ArgTypeError(env, "slot handle entry must be an object");
    }
    Napi::Object slot = entry.As<Napi::Object>();
    out->packetReady[i] = readHandle(slot.Get("packetReadyEventHandle"), "packetReadyEventHandle");
    out->resultReady[i] = readHandle(slot.Get("resultReadyEventHandle"), "resultReadyEventHandle");
  }
}

void BridgeResources::ReadOptionsInOrder(const Napi::CallbackInfo& info, const char* usage) {
  Napi::Env env = info.Env();
  BridgeOptionValues values;
  const auto take = [&](Napi::Value value, const char* key) { return claims.Take(env, value, key); };
  // The view is mapped as soon as its handle is known, so that a bad event
  // handle is reported only once the mapping has been tried.
  bool mapped = true;
  ReadBridgeOptions(info, usage, &values, take, [&] {
    mappingSize = values.mappingSize;
    mappingHandle = ToHandle(values.mapping);
    view = MapViewOfFile(mappingHandle, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(mappingSize));
    if (view != nullptr && !platform::ViewWhollyCommitted(view, static_cast<std::size_t>(mappingSize))) {
      // A page the peer never committed would fault at the first access to it,
      // long after construction, and end the process: refuse the section now.
      UnmapViewOfFile(view);
      view = nullptr;
      SetLastError(kViewNotCommitted);
    }
    mapped = view != nullptr;
    if (!mapped) {
      ThrowWin32Error(env, "MapViewOfFile failed");
      GiveBackTaken(true);
    }
    return mapped;
  });
  if (!mapped) return;

  asyncInjectReadyEvent = ToHandle(values.asyncInject);
  for (std::uint32_t i = 0; i < layout::kSlotCount; ++i) {
    packetReadyEvents.push_back(ToHandle(values.packetReady[i]));
    resultReadyEvents.push_back(ToHandle(values.resultReady[i]));
  }

  // The handles are the owner's from here on. One a parent passed to this
  // process by inheritance is still inheritable, and would reach every child
  // the process starts later, for the owner's whole life. A value that is no
  // handle fails here and again where the owner first uses it.
  for (const HandleClaims::Taken& t : claims.Values()) SetHandleInformation(ToHandle(t.value), HANDLE_FLAG_INHERIT, 0);

  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent == nullptr) {
    ThrowWin32Error(env, "CreateEventW failed");
    UnmapViewOfFile(view);
    view = nullptr;
    GiveBackTaken(true);
  }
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
    throw Coded(Napi::Error::New(env, std::string("hot bridge: this host does not allow external ArrayBuffers; use ") +
                                          copyingClass + "'s readRegion/writeRegion"),
                ErrorKind::kUnsupportedHost);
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
  if (view == nullptr) throw StateError(env, "hot bridge mapping is closed");
  return buffers.Hand(env, view, static_cast<std::size_t>(mappingSize), "HotBridgeWaiter");
}

Napi::Value BridgeResources::ClaimSlot(const Napi::CallbackInfo& info) {
  const std::uint32_t index = SlotIndexArg(info, "claimSlot requires a slot index");
  if (index >= layout::kSlotCount) throw ArgRangeError(info.Env(), "slot index out of range");
  std::uint8_t* header = SlotHeaderAt(index);
  const bool claimed = header != nullptr && layout::SwapSlotStateFromReady(header, layout::kStateClaimed);
  return Napi::Boolean::New(info.Env(), claimed);
}

void BridgeResources::SignalResult(const Napi::CallbackInfo& info) {
  const std::uint32_t index = SlotIndexArg(info, "signalResult requires a slot index");
  if (index >= resultReadyEvents.size()) {
    throw ArgRangeError(info.Env(), "slot index out of range");
  }
  // Everything JavaScript wrote into the region is visible before the peer wakes.
  qhb_full_barrier();
  if (!SetEvent(resultReadyEvents[index])) ThrowWin32Error(info.Env(), "SetEvent failed");
}

void BridgeResources::SignalAsyncInject(const Napi::CallbackInfo& info) {
  if (asyncInjectReadyEvent == nullptr) {
    throw StateError(info.Env(), "async inject event handle is closed");
  }
  qhb_full_barrier();
  if (!SetEvent(asyncInjectReadyEvent)) ThrowWin32Error(info.Env(), "SetEvent failed");
}

void BridgeResources::ReleaseResources(Napi::Env env) {
  if (view != nullptr) {
    buffers.DetachAll(env);
    UnmapViewOfFile(view);
    view = nullptr;
  }
  claims.CloseAll();
  if (stopEvent != nullptr) CloseHandle(stopEvent);
  mappingHandle = nullptr;
  asyncInjectReadyEvent = nullptr;
  packetReadyEvents.clear();
  resultReadyEvents.clear();
  stopEvent = nullptr;
  watch.Release();
}

}  // namespace qhb
