// An event loop's view of a few events (Linux only): one descriptor that
// polls readable while any of them is set.
//
// The events' own descriptors cannot be handed to a loop: a loop makes what
// it watches non-blocking, and an eventfd shared with the peer shares its
// file status flags with the peer, whose blocking reads would then fail.
// The set is an epoll descriptor of this process alone, which the loop may
// change as it likes; the events inside it stay untouched.
#pragma once

#include <cstddef>

#include "win32.h"

namespace qhb::platform {

// A descriptor readable while any of `events` (verified events) is set, or
// -1 with the last error set. Reading it takes nothing: each event keeps its
// signal until it is taken (ResetEvent, or a wait on it).
int OpenEventSet(const HANDLE* events, std::size_t count);

// Closes the set, and with it every registration in it; -1 is ignored.
void CloseEventSet(int set);

}  // namespace qhb::platform
