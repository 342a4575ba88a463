// createBridgeObjects: the mapping and the five events of a hot bridge, made
// in this process, in the shape HotBridgeSession's options take.
//
// The set owns its six handles in the process's record of handle owners,
// until a session or a waiter takes one over: the first to ask gets it, any
// later one is refused, and one whose construction fails gives it back.
// Reading a value hands nothing over. close() closes what the set still
// owns, and so does the collection of the last object carrying the set.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "extras/extras.h"
#include "hot_bridge/layout.h"
#include "napi/errors.h"
#include "platform/platform.h"
#include "platform/library/qhb_handle_owners.h"

namespace qhb::extras {

namespace {

// The order of the handles in a set, and of what spawnPeer gives the peer.
enum HandleIndex : std::uint32_t {
  kMapping = 0,
  kAsyncInject,
  kSlot0PacketReady,
  kSlot0ResultReady,
  kSlot1PacketReady,
  kSlot1ResultReady,
  kHandleCount,
};

std::uint64_t ValueOf(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

void CloseValue(std::uint64_t value) { CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value))); }

struct ObjectSet {
  // A handle the set has closed itself is null; one taken over stays, so
  // that its value still reads.
  HANDLE handles[kHandleCount] = {};
  const std::uint64_t owner = qhb_owners_new(1);

  ObjectSet() = default;
  ~ObjectSet() {
    CloseKept();
    qhb_owners_retire(owner);
  }
  ObjectSet(const ObjectSet&) = delete;
  ObjectSet& operator=(const ObjectSet&) = delete;

  // Records a handle just made as the set's; false (the handle closed) when
  // the record could not be made.
  bool Adopt(std::uint32_t i, HANDLE handle) {
    if (owner == 0 || qhb_owners_adopt(owner, ValueOf(handle)) == 0) {
      CloseHandle(handle);
      return false;
    }
    handles[i] = handle;
    return true;
  }

  // Closes every handle the set still owns; idempotent.
  void CloseKept() {
    for (HANDLE& handle : handles) {
      if (handle != nullptr && qhb_owners_close(owner, ValueOf(handle), CloseValue)) handle = nullptr;
    }
  }
};

using SetRef = std::shared_ptr<ObjectSet>;

// What the set's top object and each of its slot entries wrap: every
// JavaScript object through which native code reaches the set keeps it
// alive, and the last one collected closes what the set still owns.
struct SetHolder {
  SetRef set;
  std::uint32_t slot = 0;  // a slot entry's slot
};

// Mark the objects this module made, so that a look-alike is refused: the
// top object (close, spawnPeer's hand-over) and the slot entries.
constexpr napi_type_tag kObjectSetTag = {0x8f3c6a1d2b7e4c95ull, 0xa1d04e7b3c2f9e61ull};
constexpr napi_type_tag kSlotEntryTag = {0x3e9b57c2d41a8f06ull, 0x6c2d0f9a71e4b358ull};

constexpr const char* kHandleKeys[kHandleCount] = {
    "mappingHandle",          "asyncInjectReadyEventHandle", "packetReadyEventHandle",
    "resultReadyEventHandle", "packetReadyEventHandle",      "resultReadyEventHandle",
};

Napi::BigInt HandleValue(Napi::Env env, HANDLE handle) {
  return Napi::BigInt::New(env, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle)));
}

// napi_wrap and napi_unwrap: node-addon-api wraps them only for ObjectWrap
// classes, and these objects are plain.
void Hold(Napi::Env env, Napi::Object object, const napi_type_tag& tag, SetHolder holder) {
  auto wrapped = std::make_unique<SetHolder>(std::move(holder));
  ThrowIfFailed(env, napi_wrap(
                         env, object, wrapped.get(),
                         [](napi_env, void* data, void*) { delete static_cast<SetHolder*>(data); }, nullptr, nullptr));
  wrapped.release();
  object.TypeTag(&tag);
}

SetHolder* Unwrap(Napi::Env env, Napi::Value value, const napi_type_tag& tag, const char* usage) {
  if (!value.IsObject() || !value.As<Napi::Object>().CheckTypeTag(&tag)) throw ArgTypeError(env, usage);
  // Tagged only once wrapped, and always around a holder.
  void* data = nullptr;
  ThrowIfFailed(env, napi_unwrap(env, value, &data));
  return static_cast<SetHolder*>(data);
}

ObjectSet* UnwrapSet(Napi::Env env, Napi::Value value, const char* usage) {
  return Unwrap(env, value, kObjectSetTag, usage)->set.get();
}

// The holder a getter was read through: the receiver itself or, for an
// object made with the set as its prototype, the nearest one on its chain.
SetHolder* HolderOf(Napi::Env env, Napi::Value receiver, const napi_type_tag& tag) {
  // A proxy's prototype trap could make the chain endless.
  constexpr int kMaxDepth = 32;
  for (int depth = 0; depth < kMaxDepth && receiver.Type() == napi_object; ++depth) {
    Napi::Object object = receiver.As<Napi::Object>();
    if (object.CheckTypeTag(&tag)) return Unwrap(env, object, tag, "");
    receiver = object.GetPrototype();
  }
  throw ArgTypeError(env, "handles must be read from the objects createBridgeObjects made");
}

// A getter finds its set through the object it is read from, never through
// data of its own: a getter taken off the object may outlive the set.
// Its data is the handle's index; a slot entry's getters carry slot 0's.
Napi::Value GetHandle(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::uint32_t i = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(info.Data()));
  const bool inSlotEntry = i >= kSlot0PacketReady;
  SetHolder* holder = HolderOf(env, info.This(), inSlotEntry ? kSlotEntryTag : kObjectSetTag);
  if (inSlotEntry) i += 2 * holder->slot;
  ObjectSet* set = holder->set.get();
  if (set->handles[i] == nullptr) throw StateError(env, std::string(kHandleKeys[i]) + " is closed");
  return HandleValue(env, set->handles[i]);
}

Napi::PropertyDescriptor HandleProperty(std::uint32_t index) {
  return Napi::PropertyDescriptor::Accessor<GetHandle>(kHandleKeys[index], napi_enumerable,
                                                       reinterpret_cast<void*>(static_cast<std::uintptr_t>(index)));
}

// toOptions(): the set gives all six handles up at once, as plain options
// (BigInt values, no getters) that can be posted to a worker thread; they
// are nobody's until the first session or waiter given them takes them over,
// and the set's close() no longer closes them. A handle the set no longer
// owns (closed, taken over, or given up before) throws, and nothing changes.
Napi::Value ToOptions(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  ObjectSet* set = UnwrapSet(env, info.This(), "toOptions must be called on the objects createBridgeObjects made");
  std::uint64_t values[kHandleCount] = {};
  for (std::uint32_t i = 0; i < kHandleCount; ++i) {
    if (set->handles[i] == nullptr) throw StateError(env, std::string(kHandleKeys[i]) + " is closed");
    values[i] = ValueOf(set->handles[i]);
  }
  const std::uint32_t released = set->owner == 0 ? 0 : qhb_owners_release(set->owner, values, kHandleCount);
  if (released != kHandleCount) {
    throw StateError(env, std::string(kHandleKeys[released]) + " no longer belongs to these objects");
  }
  Napi::Array slots = Napi::Array::New(env, layout::kSlotCount);
  for (std::uint32_t slot = 0; slot < layout::kSlotCount; ++slot) {
    Napi::Object entry = Napi::Object::New(env);
    for (std::uint32_t i = kSlot0PacketReady; i <= kSlot0ResultReady; ++i) {
      entry.Set(kHandleKeys[i], HandleValue(env, set->handles[i + 2 * slot]));
    }
    slots.Set(slot, entry);
  }
  Napi::Object options = Napi::Object::New(env);
  options.Set("mappingSize", info.This().As<Napi::Object>().Get("mappingSize"));
  options.Set(kHandleKeys[kMapping], HandleValue(env, set->handles[kMapping]));
  options.Set(kHandleKeys[kAsyncInject], HandleValue(env, set->handles[kAsyncInject]));
  options.Set("slotHandles", slots);
  return options;
}

// close(): closes every handle the set still owns. Later reads of those
// handles throw.
void CloseSet(const Napi::CallbackInfo& info) {
  UnwrapSet(info.Env(), info.This(), "close must be called on the objects createBridgeObjects made")->CloseKept();
}

// The mapping's size: a positive integer that fits in 32 bits, since the
// session converts mappingSize to an unsigned 32-bit number. Missing: the
// size of a region that holds both slots whole.
std::uint32_t MappingSizeOption(Napi::Env env, const Napi::CallbackInfo& info) {
  if (info.Length() == 0 || info[0].IsUndefined()) return static_cast<std::uint32_t>(layout::kRegionSize);
  if (!IsObjectOrFunction(info[0])) throw ArgTypeError(env, "createBridgeObjects options must be an object");
  Napi::Value value = info[0].As<Napi::Object>().Get("mappingSize");
  if (value.IsUndefined()) return static_cast<std::uint32_t>(layout::kRegionSize);
  if (!value.IsNumber()) throw ArgTypeError(env, "mappingSize must be a positive integer");
  const double size = value.As<Napi::Number>().DoubleValue();
  if (!(size >= 1 && size <= 4294967295.0) || size != static_cast<double>(static_cast<std::uint64_t>(size))) {
    throw ArgRangeError(env, "mappingSize must be an integer from 1 to 4294967295");
  }
  return static_cast<std::uint32_t>(size);
}

Napi::Value CreateBridgeObjects(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const std::uint32_t mappingSize = MappingSizeOption(env, info);

  // Until the JavaScript objects exist, the set is this function's alone: a
  // failure below closes whatever was made.
  auto set = std::make_shared<ObjectSet>();
  const auto adopt = [&](std::uint32_t i, HANDLE handle) {
    if (!set->Adopt(i, handle)) throw SystemError(env, "out of memory recording the handle owners");
  };
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, mappingSize, nullptr);
  if (mapping == nullptr) throw Win32Error(env, "CreateFileMappingW failed");
  adopt(kMapping, mapping);
  for (std::uint32_t i = kAsyncInject; i < kHandleCount; ++i) {
    // Auto-reset, unnamed, not signalled, not inheritable.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) throw Win32Error(env, "CreateEventW failed");
    adopt(i, event);
  }

  Napi::Object objects = Napi::Object::New(env);
  Hold(env, objects, kObjectSetTag, SetHolder{set});

  Napi::Array slotHandles = Napi::Array::New(env, layout::kSlotCount);
  for (std::uint32_t slot = 0; slot < layout::kSlotCount; ++slot) {
    Napi::Object entry = Napi::Object::New(env);
    Hold(env, entry, kSlotEntryTag, SetHolder{set, slot});
    entry.DefineProperties({HandleProperty(kSlot0PacketReady), HandleProperty(kSlot0ResultReady)});
    slotHandles.Set(slot, entry);
  }
  objects.DefineProperties({
      Napi::PropertyDescriptor::Value("mappingSize", Napi::Number::New(env, mappingSize), napi_enumerable),
      HandleProperty(kMapping),
      HandleProperty(kAsyncInject),
      Napi::PropertyDescriptor::Value("slotHandles", slotHandles, napi_enumerable),
      Napi::PropertyDescriptor::Function(env, objects, "close", CloseSet),
      Napi::PropertyDescriptor::Function(env, objects, "toOptions", ToOptions),
  });
  return objects;
}

}  // namespace

void SetHandles(Napi::Env env, Napi::Value objects, HANDLE (&handles)[6]) {
  static_assert(kHandleCount == 6, "a set holds six handles");
  ObjectSet* set = UnwrapSet(env, objects, "the objects createBridgeObjects made are required");
  for (std::uint32_t i = 0; i < kHandleCount; ++i) {
    if (set->handles[i] == nullptr) throw StateError(env, std::string(kHandleKeys[i]) + " is closed");
    handles[i] = set->handles[i];
  }
}

void RegisterBridgeObjects(Napi::Env env, Napi::Object exports) {
  exports.Set("createBridgeObjects", Napi::Function::New(env, CreateBridgeObjects, "createBridgeObjects"));
}

}  // namespace qhb::extras
