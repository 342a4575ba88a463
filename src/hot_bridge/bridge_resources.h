// What a session and a waiter over one peer's region have in common: the
// options they read, the view and the handles they take over, the members
// that touch only those, and the teardown that gives everything back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "hot_bridge/announce_schedule.h"
#include "hot_bridge/layout.h"
#include "napi/napi.h"
#include "platform/platform.h"

namespace qhb {

// The handle values of a bridge's options, as read.
struct BridgeOptionValues {
  std::uint32_t mappingSize = 0;
  std::uint64_t mapping = 0;
  std::uint64_t asyncInject = 0;
  std::uint64_t packetReady[layout::kSlotCount] = {};
  std::uint64_t resultReady[layout::kSlotCount] = {};
};

// Reads the options every class over a peer's region takes (one object,
// `usage` as the TypeError otherwise), in order, throwing TypeError for the
// first bad one. `readHandle` turns each handle option into its value (and
// may take it over); `afterMapping`, if given, runs once mappingHandle has
// been read; when it answers false nothing further is read.
void ReadBridgeOptions(const Napi::CallbackInfo& info, const char* usage, BridgeOptionValues* out,
                       const std::function<std::uint64_t(Napi::Value value, const char* key)>& readHandle,
                       const std::function<bool()>& afterMapping);

// Every ArrayBuffer handed out over a view, held weakly, so that its owner
// can detach the ones still alive before it unmaps the memory they point to.
class ViewBuffers {
 public:
  // A new ArrayBuffer over `size` bytes at `view`, without copying. A host
  // that refuses such buffers is told to use `copyingClass`'s copy members.
  Napi::Value Hand(Napi::Env env, void* view, std::size_t size, const char* copyingClass);
  void DetachAll(Napi::Env env);

 private:
  std::vector<Napi::Reference<Napi::ArrayBuffer>> buffers;
  std::size_t pruneAt = 16;
};

// The handle values one owner (a session, a waiter, a JavaScript peer) took
// over in the process's record of handle owners: each distinct value once,
// with the set it came from (0: the caller's).
class HandleClaims {
 public:
  struct Taken {
    std::uint64_t value;
    std::uint64_t fromSet;
  };

  HandleClaims();
  HandleClaims(const HandleClaims&) = delete;
  HandleClaims& operator=(const HandleClaims&) = delete;

  // Takes the handle option `value` over; a value another session or waiter
  // holds is refused (Error "<key> belongs to another session or waiter").
  std::uint64_t Take(Napi::Env env, Napi::Value value, const char* key);
  // After a failed construction: `closeCallers` says whether the caller's
  // values are the failed owner's, to be closed, or the caller's again.
  void GiveBack(bool closeCallers);
  // Closes every value taken, through the record.
  void CloseAll();
  // Forgets every value taken, once something else has closed them.
  void ForgetClosed();
  const std::vector<Taken>& Values() const { return taken; }

 private:
  std::uint64_t owner = 0;
  std::vector<Taken> taken;
};

class BridgeResources {
 public:
  BridgeResources() = default;
  BridgeResources(const BridgeResources&) = delete;
  BridgeResources& operator=(const BridgeResources&) = delete;
  // Releases nothing: a construction that failed has given everything back
  // already. Owners call ReleaseResources from their close.
  ~BridgeResources() = default;

  // Reads the options (one object, `usage` as the TypeError otherwise),
  // takes each handle value over as it reads it, maps the view and creates
  // the stop event. A value another session or waiter holds is refused
  // (Error "<key> belongs to another session or waiter"). On any failure
  // the handles go back before the error reaches JavaScript: a set's to the
  // set, and a value the caller gave to the caller after a thrown error; after
  // a pending Win32 error the failed object owns the caller's values, and
  // they are closed here and now, while each number still names what the
  // caller gave. The failed object is left holding nothing.
  void ReadOptions(const Napi::CallbackInfo& info, const char* usage);

  // Unmaps the view (detaching every buffer handed out over it first) and
  // closes every handle; idempotent.
  void ReleaseResources(Napi::Env env);

  std::uint8_t* SlotHeaderAt(std::uint32_t slot) const;

  // The sweep after a wait that timed out (the session's watcher, the loop
  // session's timer): each slot still ready is announced again when its
  // notice falls due, through `announceSlot(slot)`, whose false (the
  // announcement failed) ends the sweep with false; a slot no longer ready
  // forgets its notice.
  template <typename Announce>
  bool SweepReadySlots(std::array<announce::SlotNotice, layout::kSlotCount>& notices, std::uint64_t now,
                       Announce announceSlot) const {
    for (std::uint32_t slot = 0; slot < layout::kSlotCount; ++slot) {
      std::uint8_t* header = SlotHeaderAt(slot);
      if (header == nullptr || qhb_read_state(header) != layout::kStateReady) {
        announce::ClearNotice(notices[slot]);
        continue;
      }
      if (!announce::DueInSweep(notices[slot], layout::LoadGeneration(header), now)) continue;
      if (!announceSlot(slot)) return false;
    }
    return true;
  }

  // The JavaScript members both classes share.
  Napi::Value GetMappingBuffer(const Napi::CallbackInfo& info);
  Napi::Value ClaimSlot(const Napi::CallbackInfo& info);
  void SignalResult(const Napi::CallbackInfo& info);
  void SignalAsyncInject(const Napi::CallbackInfo& info);

  HANDLE mappingHandle = nullptr;
  HANDLE asyncInjectReadyEvent = nullptr;
  void* view = nullptr;
  std::uint64_t mappingSize = 0;
  std::vector<HANDLE> packetReadyEvents;
  std::vector<HANDLE> resultReadyEvents;
  // The owner's own event, manual reset: wakes its waits when it must stop.
  HANDLE stopEvent = nullptr;

 private:
  void ReadOptionsInOrder(const Napi::CallbackInfo& info, const char* usage);
  // After a failed construction: `closeCallers` says whether the caller's
  // values are the failed object's, to be closed, or the caller's again.
  void GiveBackTaken(bool closeCallers);

  // The eventfd watchdog looks at this bridge's calls until its release.
  platform::WatchHold watch;

  // The values it took, in the order first read.
  HandleClaims claims;

  ViewBuffers buffers;
};

}  // namespace qhb
