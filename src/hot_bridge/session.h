// HotBridgeSession: one peer process, one shared region, two slots.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "hot_bridge/announce_schedule.h"
#include "hot_bridge/bridge_resources.h"
#include "hot_bridge/delivery.h"
#include "napi/napi.h"
#include "platform/platform.h"

namespace qhb {

// The options, the view, the handles and their teardown are the shared
// BridgeResources; the session adds the watcher and its notices.
class HotBridgeSession : public Napi::ObjectWrap<HotBridgeSession>, private BridgeResources {
 public:
  static Napi::Function DefineClass(Napi::Env env);

  explicit HotBridgeSession(const Napi::CallbackInfo& info);
  ~HotBridgeSession() override;

  HotBridgeSession(const HotBridgeSession&) = delete;
  HotBridgeSession& operator=(const HotBridgeSession&) = delete;

 private:
  using PostSlotReadyResult = announce::PostSlotReadyResult;

  Napi::Value GetMappingBuffer(const Napi::CallbackInfo& info);
  void Start(const Napi::CallbackInfo& info);
  Napi::Value ClaimSlot(const Napi::CallbackInfo& info);
  void SignalResult(const Napi::CallbackInfo& info);
  void SignalAsyncInject(const Napi::CallbackInfo& info);
  void CloseMember(const Napi::CallbackInfo& info);

  void Close();

  // These take stateMutex's guard to say that the caller holds it.
  void StopWatcher(const std::lock_guard<std::mutex>&);
  static void StopWatcherAtExit(void* context);
  void LeaveExitRegistry();
  void ForgetThreadSafeFunction(TsfnOwner* owner);
  void CreateThreadSafeFunctions(const std::lock_guard<std::mutex>&, Napi::Env env, const Napi::Function& onSlotReady,
                                 const Napi::Function& onStatus);
  void ReleaseThreadSafeFunctions(const std::lock_guard<std::mutex>&);
  static void OnThreadSafeFunctionFinalized(Napi::Env env, TsfnOwner* owner, std::nullptr_t*);
  void ThreadSafeFunctionGone(TsfnOwner* owner);

  // The watcher thread (watcher.cpp).
  void WatchLoop();
  bool RepostReadySlots(std::uint64_t now);
  bool AnnounceSlot(std::uint32_t slot, std::uint64_t tick);
  void AnnounceReadySlotsOnce();

  // Posting to JavaScript from the watcher thread (delivery.cpp).
  PostSlotReadyResult PostSlotReady(std::uint32_t slot, std::uint64_t tick);
  void PostStatus(std::uint32_t code);
  void DropSlot(std::uint32_t slot);

  std::thread watcherThread;
  std::atomic<bool> stopRequested{false};
  std::mutex stateMutex;
  bool closed = false;
  std::array<announce::SlotNotice, 2> slotNotices{};
  SlotReadyTsfn slotReadyTsfn;
  StatusTsfn statusTsfn;
  // Each function's own finalizer record; see TsfnOwner.
  TsfnOwner* slotReadyOwner = nullptr;
  TsfnOwner* statusOwner = nullptr;
  // Set when the host tore the thread-safe functions down on its own (its
  // environment is ending) while the watcher still ran.
  std::atomic<bool> hostClosing{false};
};

}  // namespace qhb
