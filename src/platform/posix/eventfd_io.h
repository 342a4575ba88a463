// Reads and writes of an eventfd that never block, whatever a peer does.
//
// O_NONBLOCK belongs to the open file description, which a peer's eventfd
// shares with the peer: the peer can clear it at any moment, so nothing here
// relies on it. A call asks for RWF_NOWAIT itself (preadv2, pwritev2) where
// the kernel honours it for an eventfd; recent kernels do for reads, none we
// know of for writes. Otherwise the call runs under a periodic timer of the
// calling thread (every 5 ms, armed only for the call): an eventfd read or
// write returns EINTR only from the point where it waits (the counter empty
// for a read, full for a write), so the timer's signal ends exactly the calls
// that would have blocked. Which way each side goes is checked once, on an
// eventfd of our own.
#pragma once

namespace qhb::platform {

enum class EventfdIo {
  Best,        // RWF_NOWAIT where the kernel honours it, the timer elsewhere
  NoWaitFlag,  // RWF_NOWAIT only (a test asks for one way)
  Timer,       // the timer only
};

// Takes the whole count. False with errno EAGAIN when there was nothing to
// take (no signal, or another waiter took it first).
bool TakeCount(int fd, EventfdIo how = EventfdIo::Best);

// Adds one to the count. True also when the count is at its ceiling: the
// event is set already, as SetEvent on Windows would find it.
bool AddOne(int fd, EventfdIo how = EventfdIo::Best);

// What the kernel was found to honour.
bool ReadNoWaitSupported();
bool WriteNoWaitSupported();

}  // namespace qhb::platform
