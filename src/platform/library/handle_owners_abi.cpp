// The process's one record of handle owners (see qhb_handle_owners.h).
#include "platform/library/handle_owners.h"
#include "platform/library/lock.h"
#include "platform/library/qhb_handle_owners.h"

namespace {

using qhb::library::HandleOwners;

// Plain static storage, zero-initialised and never destroyed: a module's
// exit handlers and a worker's finalizers may still close handles after
// static destructors have run.
qhb::library::Lock ownersLock;
// Takes no lock of its own: each function below holds ownersLock for its whole call, so a lookup
// and the change based on it are one step to other threads.
HandleOwners owners;

}  // namespace

extern "C" {

QHB_PLATFORM_API uint64_t qhb_owners_new(int is_set) {
  qhb::library::Hold hold(ownersLock);
  return owners.NewOwner(is_set != 0);
}

QHB_PLATFORM_API int qhb_owners_adopt(uint64_t set, uint64_t value) {
  qhb::library::Hold hold(ownersLock);
  return owners.Adopt(set, value) ? 1 : 0;
}

QHB_PLATFORM_API int qhb_owners_take(uint64_t holder, uint64_t value, uint64_t* from_set) {
  qhb::library::Hold hold(ownersLock);
  // Without a default label, a compiler can warn when Take gains a value that has no case here.
  switch (owners.TakeOver(holder, value, from_set)) {
    case HandleOwners::Take::kTaken: return QHB_OWNERS_TAKEN;
    case HandleOwners::Take::kFromSet: return QHB_OWNERS_FROM_SET;
    case HandleOwners::Take::kRefused: return QHB_OWNERS_REFUSED;
    case HandleOwners::Take::kNoMemory: break;
  }
  return QHB_OWNERS_FAILED;
}

QHB_PLATFORM_API int qhb_owners_give_back(uint64_t holder, uint64_t value, uint64_t from_set) {
  qhb::library::Hold hold(ownersLock);
  // A value the holder does not own also gives 0, since GiveBack reports kBack for it.
  return owners.GiveBack(holder, value, from_set) == HandleOwners::Back::kSetGone ? 1 : 0;
}

QHB_PLATFORM_API int qhb_owners_close(uint64_t owner, uint64_t value, void (*close_value)(uint64_t value)) {
  qhb::library::Hold hold(ownersLock);
  // close_value runs while ownersLock is held, and that lock is not recursive, so it must not call
  // any qhb_owners function.
  return owners.CloseOwned(owner, value, close_value) ? 1 : 0;
}

QHB_PLATFORM_API uint32_t qhb_owners_release(uint64_t set, const uint64_t* values, uint32_t count) {
  qhb::library::Hold hold(ownersLock);
  // The cast loses nothing, as Release returns at most count, itself 32 bits wide.
  return static_cast<uint32_t>(owners.Release(set, values, count));
}

QHB_PLATFORM_API void qhb_owners_retire(uint64_t set) {
  qhb::library::Hold hold(ownersLock);
  owners.Retire(set);
}

}  // extern "C"
