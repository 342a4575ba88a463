// HotBridgePeer: the peer's end of the bridge, for a peer written in
// JavaScript. It is the C peer library (peer/qhb_peer.c) underneath: the same
// checks of the handles, the same barriers and state changes as a C peer.
// Publishing and the synchronous waits run on the calling thread
// (bridge_peer.cpp); result() waits on a native thread of its own per slot
// and settles its promise through a thread-safe function (peer_results.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "hot_bridge/bridge_resources.h"
#include "hot_bridge/thread_waits.h"
#include "napi/errors.h"
#include "napi/napi.h"
#include "qhb_peer.h"

namespace qhb {

class HotBridgePeer;

// What the result function's finalizer and deliveries know of their peer.
// The peer clears it before it releases the function itself, so a delivery
// or a finalizer that runs later touches only this record.
struct PeerResultOwner {
  HotBridgePeer* peer = nullptr;
};

// A queue entry's data pointer is never dereferenced: it carries the slot.
struct ResultNotice;

void DeliverResultNotice(Napi::Env env, Napi::Function, PeerResultOwner* owner, ResultNotice* notice);
using ResultTsfn = Napi::TypedThreadSafeFunction<PeerResultOwner, ResultNotice, DeliverResultNotice>;

class HotBridgePeer : public Napi::ObjectWrap<HotBridgePeer>, public ExitWakeable {
 public:
  // The longest spin waitResult accepts; a larger spinMicroseconds is clamped.
  static constexpr std::uint32_t kMaxSpinMicroseconds = 1000;

  static Napi::Function DefineClass(Napi::Env env);

  explicit HotBridgePeer(const Napi::CallbackInfo& info);
  ~HotBridgePeer() override;

  HotBridgePeer(const HotBridgePeer&) = delete;
  HotBridgePeer& operator=(const HotBridgePeer&) = delete;

  // Its waits look up every kStopCheckMs and leave once the process exits.
  void WakeForExit() const override {}

  // On the JavaScript thread: the result thread of `slot` has an outcome.
  void SettleResult(Napi::Env env, std::uint32_t slot);
  // The result function is being finalized (the environment is ending):
  // the last moment at which the result threads may touch it.
  void ResultFunctionGone();

 private:
  static Napi::Value FromEnvironment(const Napi::CallbackInfo& info);
  static void StopResultThreadsAtExit(void* context);
  void LeaveExitRegistry();

  Napi::Value GetMappingBuffer(const Napi::CallbackInfo& info);
  void ReadRegion(const Napi::CallbackInfo& info);
  void WriteRegion(const Napi::CallbackInfo& info);
  Napi::Value PacketOffset(const Napi::CallbackInfo& info);
  Napi::Value ResultOffset(const Napi::CallbackInfo& info);
  Napi::Value ResultLength(const Napi::CallbackInfo& info);
  Napi::Value SlotState(const Napi::CallbackInfo& info);
  void Publish(const Napi::CallbackInfo& info);
  void Announce(const Napi::CallbackInfo& info);
  Napi::Value WaitResult(const Napi::CallbackInfo& info);
  Napi::Value Result(const Napi::CallbackInfo& info);
  void SignalAsyncInject(const Napi::CallbackInfo& info);
  Napi::Value WaitAsyncInject(const Napi::CallbackInfo& info);
  void CloseMember(const Napi::CallbackInfo& info);

  void Close();
  void ThrowIfClosed(Napi::Env env) const;
  // A slot in the mapping whose last packet has had its result taken, and
  // that holds no ready packet.
  void ThrowUnlessFree(Napi::Env env, std::uint32_t slot) const;
  // A slot whose packet was published and whose result nobody waits for.
  void ThrowUnlessAwaiting(Napi::Env env, std::uint32_t slot) const;
  // The outcome of a wait for slot's result, as waitResult and result() give it.
  napi_value Outcome(Napi::Env env, std::uint32_t slot, int code, std::uint8_t state);
  int SpinForResult(std::uint32_t slot, std::uint32_t microseconds, std::uint8_t* state);

  // Stops the result threads and settles every pending result(): with the
  // outcome a thread had already found, else as closed.
  void EndResults();
  void StartResultThread(Napi::Env env, std::uint32_t slot);
  void ResultLoop(std::uint32_t slot);
  void StopResultThreads();
  void ReleaseResultFunction();

  qhb_peer peer{};
  // The values taken over in the process's record of handle owners.
  HandleClaims claims;
  bool open = false;
  std::uint32_t mappingSize = 0;
  ViewBuffers buffers;
  // JavaScript thread only: a packet published whose result-ready event has
  // not been taken yet, and the promise of a result() that waits for it.
  bool awaiting[QHB_SLOT_COUNT] = {};
  napi_deferred pending[QHB_SLOT_COUNT] = {};
  std::uint32_t pendingCount = 0;

  // What the result threads share with the JavaScript thread, under resultMutex.
  struct ResultWait {
    bool requested = false;
    std::uint32_t timeoutMs = 0;
    bool done = false;
    int code = 0;
    std::uint8_t state = 0;
    SystemFailure failure;
    std::thread thread;
  };
  std::mutex resultMutex;
  std::condition_variable resultWake;
  std::atomic<bool> resultStopping{false};
  ResultWait resultWaits[QHB_SLOT_COUNT];
  // Stopping joins the threads once, whether close, the function's
  // finalizer or the exit handler gets there first.
  std::mutex threadsMutex;
  std::atomic<bool> inExitRegistry{false};
  ResultTsfn resultTsfn;
  PeerResultOwner* resultOwner = nullptr;
};

}  // namespace qhb
