// The two kinds of notice the watcher thread hands to JavaScript, and the
// thread-safe functions that carry them.
//
// A notice travels in the queue entry's data pointer itself, so posting one
// allocates nothing on the watcher's road and nothing is left to free when
// the host discards an undelivered entry at teardown (it then calls the
// handler with an empty environment and no function).
#pragma once

#include <cstdint>

#include "napi/napi.h"

namespace qhb {

class HotBridgeSession;

// The queue entry's data pointer is never dereferenced: it is the notice.
struct NoticeWord;

// A slot-ready notice: the slot (0 or 1) in the low bit, the tick at which
// the watcher decided to announce it (milliseconds, far below 2^63) above.
static_assert(sizeof(std::uintptr_t) >= sizeof(std::uint64_t), "a notice needs a 64-bit pointer");
inline NoticeWord* EncodeSlotReady(std::uint32_t slot, std::uint64_t tick) {
  return reinterpret_cast<NoticeWord*>(static_cast<std::uintptr_t>(tick << 1 | (slot & 1u)));
}
inline std::uint32_t SlotOfNotice(const NoticeWord* word) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(word) & 1u);
}
inline std::uint64_t TickOfNotice(const NoticeWord* word) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(word)) >> 1;
}

// A status notice: a Node-API status, or a raw wait result.
inline NoticeWord* EncodeStatus(std::uint32_t code) {
  return reinterpret_cast<NoticeWord*>(static_cast<std::uintptr_t>(code));
}
inline std::uint32_t CodeOfNotice(const NoticeWord* word) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(word));
}

// What a thread-safe function's finalizer knows of the session that created
// it. The session clears it before it releases the function itself, so a
// finalizer that runs later touches only this record, which it frees.
struct TsfnOwner {
  HotBridgeSession* session = nullptr;
};

void DeliverSlotReady(Napi::Env env, Napi::Function onSlotReady, std::nullptr_t*, NoticeWord* notice);
void DeliverStatus(Napi::Env env, Napi::Function onStatus, std::nullptr_t*, NoticeWord* notice);

using SlotReadyTsfn = Napi::TypedThreadSafeFunction<std::nullptr_t, NoticeWord, DeliverSlotReady>;
using StatusTsfn = Napi::TypedThreadSafeFunction<std::nullptr_t, NoticeWord, DeliverStatus>;

}  // namespace qhb
