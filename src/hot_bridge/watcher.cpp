// The watcher thread: waits for the peer's packet-ready events and announces
// ready slots to JavaScript, again and again until they are claimed.
#include "hot_bridge/layout.h"
#include "hot_bridge/session.h"

namespace qhb {

// Runs on the watcher thread.
void HotBridgeSession::WatchLoop() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
  // Stop first: with wait-any the lowest signalled index wins, so a pending
  // stop always beats packets.
  const HANDLE waitList[] = {stopEvent, packetReadyEvents[0], packetReadyEvents[1]};
  constexpr DWORD kWaitCount = sizeof(waitList) / sizeof(waitList[0]);

  while (!stopRequested) {
    const DWORD timeout = announce::WaitTimeoutMs(slotNotices, GetTickCount64());
    const DWORD r = WaitForMultipleObjects(kWaitCount, waitList, FALSE, timeout);
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_TIMEOUT) {
      if (!RepostReadySlots(GetTickCount64())) break;
      continue;
    }
    if (r >= kWaitCount) {  // WAIT_FAILED, or an abandoned wait
      PostStatus(r);
      break;
    }
    // A packet-ready event announces at once, whatever the schedule says.
    const std::uint32_t slot = r - WAIT_OBJECT_0 - 1;
    std::uint8_t* header = SlotHeaderAt(slot);
    if (header == nullptr || qhb_read_state(header) != layout::kStateReady) {
      announce::ClearNotice(slotNotices[slot]);
      continue;
    }
    if (!AnnounceSlot(slot, GetTickCount64())) break;
  }
  if (hostClosing) AnnounceReadySlotsOnce();
}

// Runs on the watcher thread. The sweep after a wait that timed out; false
// when an announcement failed and the watcher must end.
bool HotBridgeSession::RepostReadySlots(std::uint64_t now) {
  return SweepReadySlots(slotNotices, now, [&](std::uint32_t slot) { return AnnounceSlot(slot, now); });
}

// Runs on the watcher thread. Posts one notice for a slot found ready and
// records it; false when the post failed (the slot has been dropped).
bool HotBridgeSession::AnnounceSlot(std::uint32_t slot, std::uint64_t tick) {
  const PostSlotReadyResult result = PostSlotReady(slot, tick);
  if (result == PostSlotReadyResult::Failed) return false;
  std::uint8_t* header = SlotHeaderAt(slot);
  announce::RecordAnnouncement(slotNotices[slot], result, layout::LoadGeneration(header), tick);
  return true;
}

// Runs on the watcher thread, once, after the host closed both functions
// under it: every slot still ready gets one last post, which the closing
// function refuses, so the slot is dropped and its peer released.
void HotBridgeSession::AnnounceReadySlotsOnce() {
  for (std::uint32_t slot = 0; slot < layout::kSlotCount; ++slot) {
    std::uint8_t* header = SlotHeaderAt(slot);
    if (header != nullptr && qhb_read_state(header) == layout::kStateReady) {
      PostSlotReady(slot, GetTickCount64());
    }
  }
}

}  // namespace qhb
