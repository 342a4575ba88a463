// HotBridgeWaiter: the same peer, region and handles as a HotBridgeSession,
// without a watcher thread. The calling thread waits for a ready slot itself
// (waitSlot), which is meant for a worker thread: two wake-ups per round trip.
#pragma once

#include <cstdint>

#include "hot_bridge/bridge_resources.h"
#include "hot_bridge/thread_waits.h"
#include "napi/napi.h"

namespace qhb {

class HotBridgeWaiter : public Napi::ObjectWrap<HotBridgeWaiter>, private BridgeResources, public ExitWakeable {
 public:
  // The longest spin waitSlot accepts; a larger spinMicroseconds is clamped.
  static constexpr std::uint32_t kMaxSpinMicroseconds = 1000;

  static Napi::Function DefineClass(Napi::Env env);

  explicit HotBridgeWaiter(const Napi::CallbackInfo& info);
  ~HotBridgeWaiter() override;

  HotBridgeWaiter(const HotBridgeWaiter&) = delete;
  HotBridgeWaiter& operator=(const HotBridgeWaiter&) = delete;

  // Wakes a waitSlot blocked in this waiter (the exit handler).
  void WakeForExit() const override;

 private:
  Napi::Value WaitSlot(const Napi::CallbackInfo& info);
  Napi::Value GetMappingBuffer(const Napi::CallbackInfo& info);
  Napi::Value ClaimSlot(const Napi::CallbackInfo& info);
  void SignalResult(const Napi::CallbackInfo& info);
  void SignalAsyncInject(const Napi::CallbackInfo& info);
  void ReadRegion(const Napi::CallbackInfo& info);
  void WriteRegion(const Napi::CallbackInfo& info);
  void CloseMember(const Napi::CallbackInfo& info);

  void Close();
  void ThrowIfClosed(Napi::Env env) const;
  // The first slot found ready, looking at slot nextSlot first; -1 if none.
  int FindReadySlot();
  int SpinForReadySlot(std::uint32_t microseconds);
  int BlockForReadySlot(const Napi::CallbackInfo& info, std::uint32_t timeoutMs);

  bool closed = false;
  // Both slots ready: answer them in turn, so that neither starves.
  std::uint32_t nextSlot = 0;
};

}  // namespace qhb
