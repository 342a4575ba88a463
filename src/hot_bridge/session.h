// HotBridgeSession: one peer process, one shared region, two slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "addon/napi.h"
#include "platform/platform.h"

namespace qhb {

class HotBridgeSession : public Napi::ObjectWrap<HotBridgeSession> {
 public:
  static Napi::Function DefineClass(Napi::Env env);

  explicit HotBridgeSession(const Napi::CallbackInfo& info);
  ~HotBridgeSession() override;

  HotBridgeSession(const HotBridgeSession&) = delete;
  HotBridgeSession& operator=(const HotBridgeSession&) = delete;

 private:
  Napi::Value GetMappingBuffer(const Napi::CallbackInfo& info);
  void SignalAsyncInject(const Napi::CallbackInfo& info);
  void CloseMember(const Napi::CallbackInfo& info);

  void ReadOptions(const Napi::CallbackInfo& info);
  void Close();
  void DetachBuffers(Napi::Env env);
  std::uint8_t* SlotHeaderAt(std::uint32_t slot) const;

  HANDLE mappingHandle = nullptr;
  HANDLE asyncInjectReadyEvent = nullptr;
  void* view = nullptr;
  std::uint64_t mappingSize = 0;
  std::vector<HANDLE> packetReadyEvents;
  std::vector<HANDLE> resultReadyEvents;
  HANDLE stopEvent = nullptr;
  std::thread watcherThread;
  std::atomic<bool> stopRequested{false};
  std::mutex stateMutex;
  bool closed = false;

  // Every ArrayBuffer handed out over the view, held weakly, so that close can
  // detach the ones still alive before it unmaps the memory they point to.
  std::vector<Napi::Reference<Napi::ArrayBuffer>> buffers;
  std::size_t buffersPruneAt = 16;
};

}  // namespace qhb
