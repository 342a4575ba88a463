/*
 * Keeps one flat array of owned handle values and another of the sets still live, and moves each
 * value between a set, a holder and nobody. Adopt and TakeOver look a value up before adding it,
 * which keeps it to one entry. NewOwner lists a set as live and Retire unlists it; GiveBack
 * consults that list before it returns a value to its set.
 */
#include "platform/library/handle_owners.h"

#include <cstdlib>

namespace qhb::library {

namespace {

// Room for at least one more item in a plain array from the C library.
template <typename T>
bool Reserve(T** items, std::size_t count, std::size_t* capacity) {
  if (count < *capacity) return true;
  // Capacity goes from 0 to 16, then 32, 64 and so on. A failed realloc leaves the old block and
  // capacity as they were, so the array stays usable.
  const std::size_t grown = *capacity == 0 ? 16 : *capacity * 2;
  void* moved = std::realloc(*items, grown * sizeof(T));
  if (moved == nullptr) return false;
  *items = static_cast<T*>(moved);
  *capacity = grown;
  return true;
}

}  // namespace

void HandleOwners::Clear() {
  std::free(entries);
  std::free(liveSets);
  entries = nullptr;
  liveSets = nullptr;
  entryCount = entryCapacity = liveSetCount = liveSetCapacity = 0;
}

HandleOwners::Entry* HandleOwners::Find(std::uint64_t value) const {
  for (std::size_t i = 0; i < entryCount; ++i) {
    if (entries[i].value == value) return &entries[i];
  }
  return nullptr;
}

bool HandleOwners::AddEntry(std::uint64_t value, Owner owner) {
  if (!Reserve(&entries, entryCount, &entryCapacity)) return false;
  entries[entryCount++] = Entry{value, owner};
  return true;
}

// The last entry fills the gap, so order is not kept and an Entry pointer found earlier may name
// another value afterwards.
void HandleOwners::RemoveEntry(Entry* entry) { *entry = entries[--entryCount]; }

bool HandleOwners::SetIsLive(Owner set) const {
  for (std::size_t i = 0; i < liveSetCount; ++i) {
    if (liveSets[i] == set) return true;
  }
  return false;
}

HandleOwners::Owner HandleOwners::NewOwner(bool isSet) {
  // Counting from 1 keeps 0 free for nobody: the first owner is 3 as a set, 2 as a holder.
  const Owner owner = (nextOwner << 1) | (isSet ? 1u : 0u);
  if (isSet) {
    if (!Reserve(&liveSets, liveSetCount, &liveSetCapacity)) return 0;
    liveSets[liveSetCount++] = owner;
  }
  ++nextOwner;
  return owner;
}

bool HandleOwners::Adopt(Owner set, std::uint64_t value) {
  if (Entry* found = Find(value)) {
    found->owner = set;
    return true;
  }
  return AddEntry(value, set);
}

HandleOwners::Take HandleOwners::TakeOver(Owner holder, std::uint64_t value, Owner* fromSet) {
  *fromSet = 0;
  Entry* found = Find(value);
  if (found == nullptr) return AddEntry(value, holder) ? Take::kTaken : Take::kNoMemory;
  if (found->owner == holder) return Take::kTaken;
  if (!IsSet(found->owner)) return Take::kRefused;
  *fromSet = found->owner;
  found->owner = holder;
  return Take::kFromSet;
}

HandleOwners::Back HandleOwners::GiveBack(Owner holder, std::uint64_t value, Owner fromSet) {
  Entry* found = Find(value);
  if (found == nullptr || found->owner != holder) return Back::kBack;
  if (fromSet == 0) {
    RemoveEntry(found);
    return Back::kBack;
  }
  // The entry is left with the holder here, so its later CloseOwned still finds and closes the
  // value.
  if (!SetIsLive(fromSet)) return Back::kSetGone;
  found->owner = fromSet;
  return Back::kBack;
}

bool HandleOwners::CloseOwned(Owner owner, std::uint64_t value, void (*close)(std::uint64_t value)) {
  Entry* found = Find(value);
  if (found == nullptr || found->owner != owner) return false;
  RemoveEntry(found);
  close(value);
  return true;
}

std::size_t HandleOwners::Release(Owner set, const std::uint64_t* values, std::size_t count) {
  if (!IsSet(set)) return 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!Owns(set, values[i])) return i;
  }
  // Each value is looked up afresh, because the removal before it may have moved its entry.
  for (std::size_t i = 0; i < count; ++i) RemoveEntry(Find(values[i]));
  return count;
}

void HandleOwners::Retire(Owner set) {
  for (std::size_t i = 0; i < liveSetCount; ++i) {
    if (liveSets[i] == set) {
      liveSets[i] = liveSets[--liveSetCount];
      return;
    }
  }
}

bool HandleOwners::Owns(Owner owner, std::uint64_t value) const {
  const Entry* found = Find(value);
  return found != nullptr && found->owner == owner;
}

}  // namespace qhb::library
