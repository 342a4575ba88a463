// HotBridgeLoopSession: a HotBridgeSession served by the JavaScript thread's
// own event loop. The same options, members, callbacks and announcement
// rules as the session, without its watcher thread and thread-safe
// functions: on Linux the loop itself waits on the packet-ready events, so a
// round trip costs the peer's wake-up and the loop's. On Windows, whose loop
// cannot wait on an event, one thread waits and wakes the loop.
#pragma once

#include <array>
#include <cstdint>

#include "hot_bridge/announce_schedule.h"
#include "hot_bridge/bridge_resources.h"
#include "hot_bridge/thread_waits.h"
#include "napi/napi.h"
#include "platform/host_loop.h"

namespace qhb {

struct LoopHandles;

class HotBridgeLoopSession : public Napi::ObjectWrap<HotBridgeLoopSession>, private BridgeResources {
 public:
  static Napi::Function DefineClass(Napi::Env env);

  explicit HotBridgeLoopSession(const Napi::CallbackInfo& info);
  ~HotBridgeLoopSession() override;

  HotBridgeLoopSession(const HotBridgeLoopSession&) = delete;
  HotBridgeLoopSession& operator=(const HotBridgeLoopSession&) = delete;

  // Called from the loop's handles (loop_session.cpp).
  // `failed`: the wait under the loop failed; serving ends.
  void OnWake(bool failed);
  void OnSweep();
  void OnEnvironmentEnding();

 private:
  void Start(const Napi::CallbackInfo& info);
  Napi::Value GetMappingBuffer(const Napi::CallbackInfo& info);
  Napi::Value ClaimSlot(const Napi::CallbackInfo& info);
  void SignalResult(const Napi::CallbackInfo& info);
  void SignalAsyncInject(const Napi::CallbackInfo& info);
  void ReadRegion(const Napi::CallbackInfo& info);
  void WriteRegion(const Napi::CallbackInfo& info);
  void CloseMember(const Napi::CallbackInfo& info);

  void Close();
  void StopServing();
  void OpenLoopHandles(Napi::Env env);

  // Tells JavaScript of a ready slot; false when the environment refused
  // the call (it is ending) and serving must stop.
  bool Announce(std::uint32_t slot, std::uint64_t tick);
  void Report(std::uint32_t code);
  bool Call(napi_ref callback, std::uint32_t argc, const napi_value* argv);
  // Serves every slot found ready and not in `servedSlots` (a bit per slot,
  // set for each slot served), starting with nextSlot; false to stop.
  bool ServeReadySlots(bool takeSignals, std::uint32_t* served, std::uint32_t* servedSlots);
  int SpinForReadySlot();
  void ArmSweep(std::uint64_t now);
  void DropReadySlots();

  bool closed = false;
  bool started = false;
  bool serving = false;
  bool finalizing = false;
  std::uint32_t spinMicroseconds = 0;
  // Set by signalResult while onSlotReady runs: the answer a spin follows.
  bool answeredInCallback = false;
  std::uint32_t nextSlot = 0;
  std::uint64_t sweepDueTick = 0;
  std::array<announce::SlotNotice, 2> slotNotices{};
  napi_env env_ = nullptr;
  napi_ref onSlotReady = nullptr;
  napi_ref onStatus = nullptr;
  napi_async_context asyncContext = nullptr;
  LoopHandles* handles = nullptr;
};

}  // namespace qhb
