// Who owns each handle value that a session, a waiter or a set of bridge
// objects holds, across every module and environment of the process.
//
// A handle value names whatever the system gave that number to last, so two
// owners of one value close each other's handles: the second close hits
// whatever took the number meanwhile. One record per value keeps one owner:
// a set made by createBridgeObjects owns its handles until a session or a
// waiter takes them over, and such a holder keeps them until it closes them.
// A holder never gives a handle to another holder; a set gives each of its
// handles to the first holder that asks.
//
// Pure and single-threaded: the platform library holds the process's one
// record and serialises every call. Built for that library, it needs no C++
// runtime (plain memory from the C library, no exceptions), and a record
// left in static storage is never destroyed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qhb::library {

class HandleOwners {
 public:
  // 0 is nobody. The lowest bit tells a set from a holder.
  using Owner = std::uint64_t;

  enum class Take {
    kTaken,     // nobody's, or already the taker's: the taker's now
    kFromSet,   // a set's: the taker's now, and *fromSet names the set
    kRefused,   // another holder's: nothing changed
    kNoMemory,  // no room for the record: nothing changed
  };

  enum class Back {
    kBack,     // the set has it again, or the value is nobody's again
    kSetGone,  // the set it came from is gone: the value is still the holder's to close
  };

  // Frees the record's memory (the process's own record is never destroyed).
  void Clear();

  // A new owner, 0 when a set could not be recorded; a set's handles may
  // pass to holders, a holder's never do.
  Owner NewOwner(bool isSet);
  static bool IsSet(Owner owner) { return (owner & 1u) != 0; }

  // A handle the system has just made for `set`: any record of its number
  // is stale, since the number was free until now. False: no room.
  bool Adopt(Owner set, std::uint64_t value);

  // `holder` takes `value` over. A value taken twice by one holder is one
  // handle, recorded once.
  Take TakeOver(Owner holder, std::uint64_t value, Owner* fromSet);

  // Undoes a TakeOver that gave `fromSet` (0: the value was nobody's).
  Back GiveBack(Owner holder, std::uint64_t value, Owner fromSet);

  // Forgets `value` and closes it with `close`, if `owner` owns it; false
  // when it does not (never given, already closed, or taken over).
  bool CloseOwned(Owner owner, std::uint64_t value, void (*close)(std::uint64_t value));

  // The set gives `count` values up at once, to be nobody's until a holder
  // takes them; all or none: `count` when done, else the index of the first
  // value the set does not own (nothing changed).
  std::size_t Release(Owner set, const std::uint64_t* values, std::size_t count);

  // A set that is gone: what a holder gives back to it is the holder's to close.
  void Retire(Owner set);

  bool Owns(Owner owner, std::uint64_t value) const;
  std::size_t Count() const { return entryCount; }

 private:
  struct Entry {
    std::uint64_t value;
    Owner owner;
  };

  Entry* Find(std::uint64_t value) const;
  bool AddEntry(std::uint64_t value, Owner owner);
  void RemoveEntry(Entry* entry);
  bool SetIsLive(Owner set) const;

  std::uint64_t nextOwner = 1;
  // Few values are owned at a time (six per session or waiter): plain
  // arrays, searched in order.
  Entry* entries = nullptr;
  std::size_t entryCount = 0;
  std::size_t entryCapacity = 0;
  Owner* liveSets = nullptr;
  std::size_t liveSetCount = 0;
  std::size_t liveSetCapacity = 0;
};

}  // namespace qhb::library
