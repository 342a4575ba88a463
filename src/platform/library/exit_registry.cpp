// The one exit-time registry of the process (see qhb_platform.h).
//
// Built without the C++ runtime (no exceptions, no new, no library types):
// the library needs nothing but the C library and the threads library, and
// its state is plain memory that no static destructor ever takes away, so
// it is still there for an exit handler and for whatever runs after it.
#include <cstdlib>

#include "platform/library/lock.h"
#include "platform/library/qhb_platform.h"

namespace {

struct Entry {
  qhb_exit_stop stop;
  void* context;
  // Set while the exit handler runs stop() for this entry, on that thread.
  bool calling;
  qhb::library::ThreadId caller;
  Entry* next;
};

qhb::library::Lock registryLock;
qhb::library::Condition entryLeft;
Entry* entries = nullptr;
bool exiting = false;
bool handlerRegistered = false;

Entry* Find(qhb_exit_stop stop, void* context) {
  for (Entry* e = entries; e != nullptr; e = e->next) {
    if (e->stop == stop && e->context == context) return e;
  }
  return nullptr;
}

// Runs once, at exit(). Asks every entry to stop, one at a time and outside
// the lock (stop() may leave, or take locks of its own), then waits until
// every entry has left.
void StopEverythingAtExit() {
  if (qhb_process_ending()) return;
  qhb::library::Hold hold(registryLock);
  exiting = true;
  for (;;) {
    // An entry asked once and still there is waited for below, not asked again.
    Entry* next = entries;
    while (next != nullptr && next->caller.valid) next = next->next;
    if (next == nullptr) break;
    next->calling = true;
    next->caller = qhb::library::ThreadId::Current();
    const qhb_exit_stop stop = next->stop;
    void* const context = next->context;
    registryLock.Release();
    stop(context);
    registryLock.Acquire();
    if (Entry* still = Find(stop, context)) still->calling = false;
    entryLeft.WakeAll();
  }
  while (entries != nullptr) entryLeft.Wait(registryLock);
}

}  // namespace

extern "C" {

QHB_PLATFORM_API int qhb_exit_enter(qhb_exit_stop stop, void* context) {
  qhb::library::Hold hold(registryLock);
  if (exiting) return 0;
  // Registered at the first entry, after the modules' own static objects
  // that their stop() uses were constructed, so that it runs before those
  // are destroyed.
  if (!handlerRegistered) {
    if (std::atexit(StopEverythingAtExit) != 0) return 0;
    handlerRegistered = true;
  }
  auto* entry = static_cast<Entry*>(std::calloc(1, sizeof(Entry)));
  if (entry == nullptr) return 0;
  entry->stop = stop;
  entry->context = context;
  entry->next = entries;
  entries = entry;
  return 1;
}

QHB_PLATFORM_API void qhb_exit_leave(qhb_exit_stop stop, void* context) {
  qhb::library::Hold hold(registryLock);
  for (;;) {
    Entry** at = &entries;
    while (*at != nullptr && ((*at)->stop != stop || (*at)->context != context)) at = &(*at)->next;
    Entry* entry = *at;
    if (entry == nullptr) return;
    // stop() runs for it on another thread: its context must outlive that.
    if (entry->calling && !entry->caller.IsCurrent()) {
      entryLeft.Wait(registryLock);
      continue;
    }
    *at = entry->next;
    std::free(entry);
    entryLeft.WakeAll();
    return;
  }
}

}  // extern "C"
