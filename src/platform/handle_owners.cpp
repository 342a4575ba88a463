/*
 * Keeps a ledger of which owner answers for each handle value, with one mutex around every access.
 * A set adopts values, a holder takes them over, and later either gives them back or closes them.
 */
#include "platform/handle_owners.h"

namespace qhb::platform {

HandleOwners::Owner HandleOwners::NewOwner(bool isSet) {
  std::lock_guard<std::mutex> lock(mutex);
  // The lowest bit marks a set: counter 3 gives 7 for a set and 6 for a plain holder.
  const Owner owner = (nextOwner++ << 1) | (isSet ? 1u : 0u);
  if (isSet) liveSets.insert(owner);
  return owner;
}

void HandleOwners::Adopt(Owner set, std::uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex);
  owners[value] = set;
}

HandleOwners::Take HandleOwners::TakeOver(Owner holder, std::uint64_t value, Owner* fromSet) {
  std::lock_guard<std::mutex> lock(mutex);
  *fromSet = 0;
  auto found = owners.find(value);
  if (found == owners.end()) {
    owners.emplace(value, holder);
    return Take::kTaken;
  }
  if (found->second == holder) return Take::kTaken;
  // Only a set yields its value; one held by another plain holder stays there.
  if (!IsSet(found->second)) return Take::kRefused;
  *fromSet = found->second;
  found->second = holder;
  return Take::kFromSet;
}

HandleOwners::Back HandleOwners::GiveBack(Owner holder, std::uint64_t value, Owner fromSet) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = owners.find(value);
  if (found == owners.end() || found->second != holder) return Back::kBack;
  if (fromSet == 0) {
    owners.erase(found);
    return Back::kBack;
  }
  // The entry stays with the holder, so its CloseOwned still succeeds.
  if (liveSets.count(fromSet) == 0) return Back::kSetGone;
  found->second = fromSet;
  return Back::kBack;
}

bool HandleOwners::CloseOwned(Owner owner, std::uint64_t value, void (*close)(std::uint64_t value)) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = owners.find(value);
  if (found == owners.end() || found->second != owner) return false;
  // Closed under the lock, so a reused value cannot be adopted before the old entry is erased. The
  // callback must not call back into this object: the mutex is not recursive.
  close(value);
  owners.erase(found);
  return true;
}

void HandleOwners::Retire(Owner set) {
  std::lock_guard<std::mutex> lock(mutex);
  liveSets.erase(set);
}

bool HandleOwners::Owns(Owner owner, std::uint64_t value) const {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = owners.find(value);
  return found != owners.end() && found->second == owner;
}

std::size_t HandleOwners::Count() const {
  std::lock_guard<std::mutex> lock(mutex);
  return owners.size();
}

}  // namespace qhb::platform
