/*
 * Gives JavaScript the peer's end of the bridge: it opens the mapping and the events through the
 * peer library, sends packets through the slots and waits for their results. A slot goes round in
 * a fixed order: Publish or Announce needs it free and sets awaiting, WaitResult needs awaiting
 * set, and Outcome clears it once a result is handed out, which lets the next packet in.
 * FromEnvironment ends in the same constructor as a direct call. The handles are claimed before
 * the library opens them, and Close undoes this in reverse, after which the methods that touch the
 * mapping or the events throw.
 */
#include "hot_bridge/bridge_peer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "hot_bridge/bridge_peer_internal.h"
#include "napi/errors.h"
#include "platform/platform.h"
#include "platform/library/qhb_platform.h"

#ifndef _WIN32
// The peer library's eventfd calls, built into this module, go through the
// platform library: its watchdog serves every module of the process.
extern "C" {
int qhb_peer_platform_add_one(int fd) { return qhb_eventfd_add_one(fd, QHB_EVENTFD_BEST); }
int qhb_peer_platform_take(int fd) { return qhb_eventfd_take(fd, QHB_EVENTFD_BEST); }
void qhb_peer_platform_hold() { qhb_watch_hold(); }
void qhb_peer_platform_release() { qhb_watch_release(); }
}
#endif

namespace qhb {

namespace peer_detail {

// Reads the library's last error, so it has to run right after the call that failed, before
// another library call can replace the code or the text.
SystemFailure LibraryFailure() {
  const auto code = static_cast<std::uint32_t>(qhb_last_error());
  std::string what = std::string(qhb_last_error_text()) + " failed";
#ifdef _WIN32
  return {std::move(what), {"win32", code}};
#else
  return {std::move(what), {"errno", code}};
#endif
}

Napi::Error LibraryError(Napi::Env env) { return SystemError(env, LibraryFailure()); }

// The number becomes an unsigned 32-bit value before the range check, so -1 turns into 4294967295
// and is refused as out of range, not taken as a slot.
std::uint32_t SlotArg(const Napi::CallbackInfo& info, const char* usage) {
  if (info.Length() < 1 || !info[0].IsNumber()) throw ArgTypeError(info.Env(), usage);
  const std::uint32_t slot = info[0].As<Napi::Number>().Uint32Value();
  if (slot >= QHB_SLOT_COUNT) throw ArgRangeError(info.Env(), "slot index out of range");
  return slot;
}

// NaN is the one number refused here. Negative numbers and Infinity pass, and TimeoutMsArg decides
// what they mean in milliseconds.
bool IsTimeout(Napi::Value value) { return value.IsNumber() && !std::isnan(value.As<Napi::Number>().DoubleValue()); }

}  // namespace peer_detail

using namespace peer_detail;

namespace {

// What waitResult and result() give once the host process has ended.
constexpr int kHostGone = -2;

// The extras module's per-environment data: the constructor, for
// fromEnvironment.
struct PeerClassData {
  Napi::FunctionReference constructor;
};

// The option a value the library refused came from, by the name it gives.
std::string OptionOf(const char* envName) {
  static const std::pair<const char*, const char*> names[] = {
      {QHB_ENV_MAPPING, "mappingHandle"},
      {QHB_ENV_ASYNC_INJECT, "asyncInjectReadyEventHandle"},
      {QHB_ENV_SLOT0_PACKET_READY, "slotHandles[0].packetReadyEventHandle"},
      {QHB_ENV_SLOT0_RESULT_READY, "slotHandles[0].resultReadyEventHandle"},
      {QHB_ENV_SLOT1_PACKET_READY, "slotHandles[1].packetReadyEventHandle"},
      {QHB_ENV_SLOT1_RESULT_READY, "slotHandles[1].resultReadyEventHandle"},
  };
  for (const auto& [env, option] : names) {
    if (std::string(env) == envName) return option;
  }
  // A name without an entry in the table is given back unchanged, so the message still says which
  // value was refused.
  return envName;
}

// Why qhb_peer_open failed: a system call, or the library's refusal of one
// value (which it names), with the library's own message.
Napi::Error OpenError(Napi::Env env, int result) {
  const std::string prefix = "HotBridgePeer: ";
  if (result == QHB_ERROR) {
    SystemFailure failure = LibraryFailure();
    failure.what = prefix + failure.what;
    return SystemError(env, failure);
  }
  // The range test relies on the codes from QHB_NOT_AN_EVENT to QHB_NOT_A_MAPPING being
  // consecutive. For these the library's error text is the name of the refused value, not of a
  // failed call, which is why it goes through OptionOf.
  if (result >= QHB_NOT_AN_EVENT && result <= QHB_NOT_A_MAPPING) {
    return Coded(
        Napi::Error::New(env, prefix + OptionOf(qhb_last_error_text()) + " refused: " + qhb_result_text(result)),
        ErrorKind::kInvalidArgument);
  }
  return Coded(Napi::Error::New(env, prefix + qhb_result_text(result)), ErrorKind::kInvalidArgument);
}

// A missing or undefined argument gives 0, which turns spinning off. A value above the limit is
// cut down to it without an error.
std::uint32_t SpinArg(const Napi::CallbackInfo& info, std::size_t index, std::uint32_t most) {
  if (info.Length() <= index || info[index].IsUndefined()) return 0;
  if (!info[index].IsNumber()) throw ArgTypeError(info.Env(), "spinMicroseconds must be a number");
  return std::min(info[index].As<Napi::Number>().Uint32Value(), most);
}

}  // namespace

Napi::Function HotBridgePeer::DefineClass(Napi::Env env) {
  Napi::Function constructor = ObjectWrap::DefineClass(
      env, "HotBridgePeer",
      {
          StaticMethod<&HotBridgePeer::FromEnvironment>("fromEnvironment", napi_default),
          InstanceMethod<&HotBridgePeer::GetMappingBuffer>("getMappingBuffer", napi_default),
          InstanceMethod<&HotBridgePeer::ReadRegion>("readRegion", napi_default),
          InstanceMethod<&HotBridgePeer::WriteRegion>("writeRegion", napi_default),
          InstanceMethod<&HotBridgePeer::PacketOffset>("packetOffset", napi_default),
          InstanceMethod<&HotBridgePeer::ResultOffset>("resultOffset", napi_default),
          InstanceMethod<&HotBridgePeer::ResultLength>("resultLength", napi_default),
          InstanceMethod<&HotBridgePeer::SlotState>("slotState", napi_default),
          InstanceMethod<&HotBridgePeer::Publish>("publish", napi_default),
          InstanceMethod<&HotBridgePeer::Announce>("announce", napi_default),
          InstanceMethod<&HotBridgePeer::WaitResult>("waitResult", napi_default),
          InstanceMethod<&HotBridgePeer::Result>("result", napi_default),
          InstanceMethod<&HotBridgePeer::SignalAsyncInject>("signalAsyncInject", napi_default),
          InstanceMethod<&HotBridgePeer::WaitAsyncInject>("waitAsyncInject", napi_default),
          InstanceMethod<&HotBridgePeer::CloseMember>("close", napi_default),
      });
  // An add-on has one instance-data slot per environment, and node-addon-api deletes what it holds
  // when the environment ends. Setting other data in this module would replace the constructor
  // that FromEnvironment looks up.
  auto* data = new PeerClassData{Napi::Persistent(constructor)};
  env.SetInstanceData<PeerClassData>(data);
  return constructor;
}

HotBridgePeer::HotBridgePeer(const Napi::CallbackInfo& info) : ObjectWrap(info) {
  Napi::Env env = info.Env();
  BridgeOptionValues values;
  // Each value is taken over in the process's record of handle owners as it
  // is read, as a session or a waiter takes it: one another of them holds is
  // refused, and a set's passes to the peer.
  try {
    ReadBridgeOptions(
        info, "HotBridgePeer requires one options object", &values,
        [&](Napi::Value value, const char* key) { return claims.Take(env, value, key); }, nullptr);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the claims taken before the
    // failing option are given back here before the error goes on.
    claims.GiveBack(false);
    throw;
  }
  qhb_peer_handles handles{};
  // The host's process id, which the waits watch (fromEnvironment passes
  // QHB_HOST_PID's); without it nothing is watched.
  const Napi::Value hostPid = info[0].As<Napi::Object>().Get("hostPid");
  if (!hostPid.IsUndefined()) {
    // Anything that is not a number becomes -1, so one test refuses it together with 0, 12.5 and
    // values above 32 bits. The test is written as a negated condition because NaN fails every
    // comparison and is refused that way too. Only undefined means that no process is watched;
    // null is an error.
    const double pid = hostPid.IsNumber() ? hostPid.As<Napi::Number>().DoubleValue() : -1;
    if (!(pid >= 1 && pid <= 4294967295.0 && pid == std::floor(pid))) {
      claims.GiveBack(false);
      throw ArgTypeError(env, "HotBridgePeer: hostPid must be a process id (a positive whole number)");
    }
    handles.host_pid = static_cast<std::uint64_t>(pid);
  }
  handles.mapping = values.mapping;
  handles.mapping_size = values.mappingSize;
  handles.async_inject = values.asyncInject;
  for (std::uint32_t i = 0; i < QHB_SLOT_COUNT; ++i) {
    handles.packet_ready[i] = values.packetReady[i];
    handles.result_ready[i] = values.resultReady[i];
  }
  // The library checks every value before it changes anything, and takes
  // the handles only when it opens them all; a refusal leaves every one
  // where it was, as it was.
  const int r = qhb_peer_open(&peer, &handles);
  if (r != QHB_OK) {
    // The error is built before the claims are given back, because it reads the library's last
    // error text, which later calls might replace.
    const Napi::Error error = OpenError(env, r);
    claims.GiveBack(false);
    throw error;
  }
  mappingSize = values.mappingSize;
  // Set last, once the library holds the handles: the other methods take this flag as proof that
  // the view and the events may be used, and Close does nothing without it.
  open = true;
}

HotBridgePeer::~HotBridgePeer() {
  // Only an environment's teardown finalizes a peer with results pending,
  // and the reference they held goes with it.
  pendingCount = 0;
  Close();
}

// Reads the values the host left for this process, puts them into an options object of the shape
// the constructor takes, and calls the constructor through JavaScript. The claims and the
// library's checks therefore apply here just as they do to a direct call.
Napi::Value HotBridgePeer::FromEnvironment(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  qhb_peer_handles handles{};
  const int found = qhb_handles_from_env(&handles);
  if (found == QHB_NO_CHANNEL || found == QHB_ERROR) {
    // Windows: the host's channel (QHB_HANDLES_CHANNEL) gave no values.
    const std::string prefix = "HotBridgePeer.fromEnvironment: ";
    if (found == QHB_ERROR) {
      SystemFailure failure = LibraryFailure();
      failure.what = prefix + failure.what;
      throw SystemError(env, failure);
    }
    throw Coded(Napi::Error::New(env, prefix + qhb_result_text(found) + " (" + qhb_last_error_text() + ")"),
                ErrorKind::kInvalidArgument);
  }
  // The variables are what fromEnvironment reads, as a constructor its options.
  if (found != QHB_OK) {
    throw Coded(Napi::Error::New(env, "HotBridgePeer.fromEnvironment: " QHB_ENV_MAPPING ", " QHB_ENV_MAPPING_SIZE
                                      ", " QHB_ENV_ASYNC_INJECT " and the four QHB_SLOT*_HANDLE variables must each "
                                      "hold a positive number (spawnPeer sets them)"),
                ErrorKind::kInvalidArgument);
  }
  if (handles.mapping_size > 0xFFFFFFFFu) {
    throw ArgRangeError(env, "HotBridgePeer.fromEnvironment: " QHB_ENV_MAPPING_SIZE " must be at most 4294967295");
  }
  // Handles travel as BigInt because a JavaScript number is exact only up to 2 to the power of 53,
  // while these values have 64 bits.
  const auto handle = [&](std::uint64_t value) { return Napi::BigInt::New(env, value); };
  Napi::Array slots = Napi::Array::New(env, QHB_SLOT_COUNT);
  for (std::uint32_t i = 0; i < QHB_SLOT_COUNT; ++i) {
    Napi::Object slot = Napi::Object::New(env);
    slot.Set("packetReadyEventHandle", handle(handles.packet_ready[i]));
    slot.Set("resultReadyEventHandle", handle(handles.result_ready[i]));
    slots.Set(i, slot);
  }
  Napi::Object options = Napi::Object::New(env);
  options.Set("mappingSize", Napi::Number::New(env, static_cast<double>(handles.mapping_size)));
  options.Set("mappingHandle", handle(handles.mapping));
  options.Set("asyncInjectReadyEventHandle", handle(handles.async_inject));
  options.Set("slotHandles", slots);
  // A host_pid of 0 means that none was given. The option is then left out, since the constructor
  // takes a missing hostPid as nothing to watch but refuses 0.
  if (handles.host_pid != 0) options.Set("hostPid", Napi::Number::New(env, static_cast<double>(handles.host_pid)));
  return env.GetInstanceData<PeerClassData>()->constructor.New({options});
}

void HotBridgePeer::ThrowIfClosed(Napi::Env env) const {
  if (!open) throw StateError(env, "hot bridge peer is closed");
}

// Guards a wait for a result: the slot must have been published or announced through this object,
// and no result() may be pending on it, since two waits would compete for the one answer.
void HotBridgePeer::ThrowUnlessAwaiting(Napi::Env env, std::uint32_t slot) const {
  const std::string name = "slot " + std::to_string(slot);
  if (!awaiting[slot]) throw StateError(env, name + " has no published packet awaiting its result");
  if (pending[slot] != nullptr) throw StateError(env, name + " already has a result() pending");
}

Napi::Value HotBridgePeer::GetMappingBuffer(const Napi::CallbackInfo& info) {
  ThrowIfClosed(info.Env());
  // What is handed out here is detached again by Close before the library closes the peer, so
  // JavaScript cannot reach the view through it afterwards.
  return buffers.Hand(info.Env(), peer.view, mappingSize, "HotBridgePeer");
}

void HotBridgePeer::ReadRegion(const Napi::CallbackInfo& info) {
  // A closed peer passes a null view together with the message for that case, so the old address
  // is not handed on.
  CopyRegion(info, false, open ? peer.view : nullptr, mappingSize, "hot bridge peer is closed");
}

void HotBridgePeer::WriteRegion(const Napi::CallbackInfo& info) {
  CopyRegion(info, true, open ? peer.view : nullptr, mappingSize, "hot bridge peer is closed");
}

// The offset counts from the start of the mapping: the slot's start, plus its header, plus the
// packet's place behind the header. It is plain arithmetic, so it also works on a closed peer and
// says nothing about whether the slot lies inside the mapped bytes.
Napi::Value HotBridgePeer::PacketOffset(const Napi::CallbackInfo& info) {
  const std::uint32_t slot = SlotArg(info, "packetOffset requires a slot index");
  return Napi::Number::New(info.Env(),
                           static_cast<double>(QHB_SLOT_OFFSET(slot) + QHB_SLOT_HEADER_SIZE + QHB_PACKET_OFFSET));
}

Napi::Value HotBridgePeer::ResultOffset(const Napi::CallbackInfo& info) {
  const std::uint32_t slot = SlotArg(info, "resultOffset requires a slot index");
  return Napi::Number::New(info.Env(),
                           static_cast<double>(QHB_SLOT_OFFSET(slot) + QHB_SLOT_HEADER_SIZE + QHB_RESULT_OFFSET));
}

Napi::Value HotBridgePeer::ResultLength(const Napi::CallbackInfo& info) {
  const std::uint32_t slot = SlotArg(info, "resultLength requires a slot index");
  ThrowIfClosed(info.Env());
  // A slot without a header in this mapping reports length 0 here, where ThrowUnlessFree treats
  // the same case as an error.
  if (qhb_slot_header(&peer, slot) == nullptr) return Napi::Number::New(info.Env(), 0);
  std::uint32_t length = 0;
  // The library returns null when the stored length exceeds the result area but still fills in
  // length, which the message then shows.
  if (qhb_peer_result(&peer, slot, &length) == nullptr) {
    throw Coded(Napi::RangeError::New(info.Env(), "slot " + std::to_string(slot) + ": the result length " +
                                                      std::to_string(length) + " is above what the result area holds"),
                ErrorKind::kPacketTooLong);
  }
  return Napi::Number::New(info.Env(), length);
}

Napi::Value HotBridgePeer::SlotState(const Napi::CallbackInfo& info) {
  const std::uint32_t slot = SlotArg(info, "slotState requires a slot index");
  ThrowIfClosed(info.Env());
  return Napi::Number::New(info.Env(), qhb_peer_slot_state(&peer, slot));
}

// Run before a packet is sent. The closed check comes first because the header and the state are
// read through the open peer.
void HotBridgePeer::ThrowUnlessFree(Napi::Env env, std::uint32_t slot) const {
  ThrowIfClosed(env);
  const std::string name = "slot " + std::to_string(slot);
  if (qhb_slot_header(&peer, slot) == nullptr) {
    throw ArgRangeError(env, name + " lies outside the " + std::to_string(mappingSize) + " mapped bytes");
  }
  // This object's own record stays set after the host has answered, until Outcome hands the result
  // out, so a new packet cannot overwrite a result nobody has taken. The state byte in the mapping
  // is asked as well, because it can read ready while this record is clear.
  if (awaiting[slot]) throw StateError(env, name + " is not free: the result of its last packet has not been taken");
  if (qhb_peer_slot_state(&peer, slot) == QHB_STATE_READY) {
    throw StateError(env, name + " is not free: it holds a packet nobody has claimed");
  }
}

void HotBridgePeer::Announce(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const std::uint32_t slot = SlotArg(info, "announce requires a slot index");
  ThrowUnlessFree(env, slot);
  if (qhb_peer_announce(&peer, slot) == QHB_ERROR) throw LibraryError(env);
  // Set only after the call has gone through; otherwise a failed announcement would leave the slot
  // waiting for a result that never comes.
  awaiting[slot] = true;
}

// Only the length is passed on, not the bytes: the caller must have written the packet at
// packetOffset in the mapping before calling this.
void HotBridgePeer::Publish(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* usage = "publish requires a slot index and a packet length";
  if (info.Length() < 2 || !info[1].IsNumber()) throw ArgTypeError(env, usage);
  const std::uint32_t slot = SlotArg(info, usage);
  ThrowUnlessFree(env, slot);
  const std::string name = "slot " + std::to_string(slot);
  const double length = info[1].As<Napi::Number>().DoubleValue();
  const std::uint32_t room = qhb_peer_packet_room(&peer, slot);
  // Negative numbers, fractions and NaN are not whole and count as invalid arguments, while a
  // whole number above the room is a packet too long. With room for 1000 bytes, 12.5 gives the
  // first error and 1001 the second. Infinity equals its own floor, so it falls under the second.
  // What passes both tests converts to 32 bits without loss.
  const bool whole = length >= 0 && length == std::floor(length);
  if (!whole || length > room) {
    throw Coded(
        Napi::RangeError::New(env, "publish: a packet of " + info[1].ToString().Utf8Value() + " bytes does not fit " +
                                       name + " (at most " + std::to_string(room) + ")"),
        whole ? ErrorKind::kPacketTooLong : ErrorKind::kInvalidArgument);
  }
  const int r = qhb_peer_publish_in_place(&peer, slot, static_cast<std::uint32_t>(length));
  if (r == QHB_ERROR) throw LibraryError(env);
  if (r != QHB_OK)
    throw Coded(Napi::Error::New(env, "publish: the peer library refused the packet"), ErrorKind::kInvalidArgument);
  awaiting[slot] = true;
}

// Turns a wait's code into what JavaScript sees: the slot's state when a result came, -1 for a
// time-out, kHostGone when the host has ended, and an exception for a failed call. Only a result
// clears awaiting, so after -1 the caller can wait again for the same packet.
napi_value HotBridgePeer::Outcome(Napi::Env env, std::uint32_t slot, int code, std::uint8_t state) {
  if (code == QHB_OK) {
    awaiting[slot] = false;
    return Napi::Number::New(env, state);
  }
  // A wait stopped because the process or the environment is ending looks like a time-out to the
  // caller.
  if (code == QHB_TIMEOUT || code == kWaitStopped) return Napi::Number::New(env, -1);
  if (code == QHB_HOST_GONE) return Napi::Number::New(env, kHostGone);
  throw LibraryError(env);
}

// A spin looks at the event without blocking, as often as it can, since a
// host may answer without changing the state byte.
int HotBridgePeer::SpinForResult(std::uint32_t slot, std::uint32_t microseconds, std::uint8_t* state) {
  // With a single processor, spinning would keep the host from running and producing the answer.
  // The time-out code sends the caller on to the blocking wait.
  if (microseconds == 0 || !MayRunOnSeveralCpus()) return QHB_TIMEOUT;
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  do {
    for (int i = 0; i < 16; ++i) CpuRelax();
    const int r = qhb_peer_wait_result(&peer, slot, 0, state);
    // Only a time-out keeps the spin going. A result, the end of the host or a failure goes
    // straight back for Outcome to sort out.
    if (r != QHB_TIMEOUT) return r;
  } while (std::chrono::steady_clock::now() < until);
  return QHB_TIMEOUT;
}

Napi::Value HotBridgePeer::WaitResult(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* usage = "waitResult requires a slot index and a timeout in milliseconds";
  if (info.Length() < 2 || !IsTimeout(info[1])) throw ArgTypeError(env, usage);
  const std::uint32_t slot = SlotArg(info, usage);
  const std::uint32_t spinMicroseconds = SpinArg(info, 2, kMaxSpinMicroseconds);
  ThrowIfClosed(env);
  ThrowUnlessAwaiting(env, slot);
  const std::uint32_t timeoutMs = TimeoutMsArg(info[1]);

  std::uint8_t state = 0;
  // One wait of the given length, shared by the single look and the sliced wait. It fills state,
  // which Outcome uses only when the code is QHB_OK.
  const auto once = [&](std::uint32_t ms) { return qhb_peer_wait_result(&peer, slot, ms, &state); };
  // No look without waiting first: the wait's own poll finds a result
  // already there, and a round trip costs one system call less.
  int r = timeoutMs == 0 ? once(0) : SpinForResult(slot, spinMicroseconds, &state);
  // A time-out here means that the spin found nothing or did not run. The full time-out starts
  // only now, so 100 ms with a spin of 50 microseconds can take slightly more than 100 ms.
  if (r == QHB_TIMEOUT && timeoutMs != 0) {
    BlockedWait registered(this);
    // The process is exiting: one look, no wait.
    if (!registered.entered()) return Napi::Value(env, Outcome(env, slot, once(0), state));
    // This blocks the JavaScript thread, so the time is spent in slices, with the stop condition
    // asked in between; one long wait would hold up the end of the process or of a worker.
    r = SlicedWait(timeoutMs, once, [&] { return registered.exitRequested() || EnvironmentStopping(info); });
  }
  return Napi::Value(env, Outcome(env, slot, r, state));
}

// Works like WaitResult but has no slot, no spin and no awaiting record: it gives true once the
// event was signalled and false otherwise.
Napi::Value HotBridgePeer::WaitAsyncInject(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !IsTimeout(info[0])) {
    throw ArgTypeError(env, "waitAsyncInject requires a timeout in milliseconds");
  }
  ThrowIfClosed(env);
  const std::uint32_t timeoutMs = TimeoutMsArg(info[0]);
  const auto once = [&](std::uint32_t ms) { return qhb_peer_wait_async_inject(&peer, ms); };
  int r = QHB_TIMEOUT;
  if (timeoutMs == 0) {
    r = once(0);
  } else {
    BlockedWait registered(this);
    r = registered.entered()
            ? SlicedWait(timeoutMs, once, [&] { return registered.exitRequested() || EnvironmentStopping(info); })
            : once(0);
  }
  if (r == QHB_ERROR) throw LibraryError(env);
  // Not false, which a loop would take for a time-out and wait again at once.
  if (r == QHB_HOST_GONE) throw StateError(env, "waitAsyncInject: the host process has ended");
  // A wait cut short by the end of the process or environment gives false, as a time-out does.
  return Napi::Boolean::New(env, r == QHB_OK);
}

void HotBridgePeer::SignalAsyncInject(const Napi::CallbackInfo& info) {
  ThrowIfClosed(info.Env());
  if (qhb_peer_set_async_inject(&peer) == QHB_ERROR) throw LibraryError(info.Env());
}

void HotBridgePeer::CloseMember(const Napi::CallbackInfo&) { Close(); }

// Safe to repeat, since the flag makes a second call return at once. The order matters: pending
// results end while the handles they wait on are still open, and the buffers are detached while
// the view is still mapped.
void HotBridgePeer::Close() {
  if (!open) return;
  EndResults();
  buffers.DetachAll(Env());
  qhb_peer_close(&peer);
  // The claims are dropped only after the library has closed the handles, and are not given back,
  // because the peer owned them. The system may reuse a closed handle's value, so a record left
  // behind could make a later, unrelated handle look taken.
  claims.ForgetClosed();
  open = false;
}

}  // namespace qhb
