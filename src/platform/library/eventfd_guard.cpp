// eventfd calls that return whatever a peer does (see qhb_platform.h).
//
// O_NONBLOCK belongs to the open file description, which a peer's eventfd
// shares with the peer: the peer can clear it at any moment, so nothing here
// relies on it. A call asks for RWF_NOWAIT itself (preadv2, pwritev2) where
// the kernel honours it for an eventfd (reads since Linux 5.12; writes on no
// kernel we know of). Every other call runs in sight of one watchdog thread
// per process, with no signal and no timer:
//
// - Around the call the calling thread makes two stores into a slot of its
//   own: the descriptor, direction and a sequence number before, zero after.
//   No system call, no lock.
// - The watchdog scans the slots every 10 ms while any bridge is open (at
//   most 100 wake-ups a second), and sleeps without a time-out once none is
//   and no call has been seen for about a second; a call that finds it
//   asleep wakes it.
// - A call it finds in flight at two scans at least 1 ms apart, whose
//   descriptor is not ready for it (a write: the counter too full; a read:
//   empty), is waiting on the counter: a blocked eventfd write returns as
//   soon as anyone lowers the counter, a blocked read as soon as anyone
//   raises it. So the watchdog reads the counter of a stuck write target
//   (the write then completes and the event is set, as Windows' SetEvent
//   would leave it) or writes one to a stuck read source (the read returns,
//   and the caller is told that it took nothing). It works on a copy of the
//   descriptor, made while the call is still in flight and checked to be an
//   eventfd, so a number closed and reused meanwhile is never touched.
// - A descriptor whose write was found waiting is remembered; later writes
//   to it first ask poll() whether the counter has room, and a full counter
//   counts as an event already set: a peer that keeps it full costs each
//   call one poll, not a wait.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/library/descriptor_table.h"
#include "platform/library/lock.h"
#include "platform/library/qhb_platform.h"
#include "platform/library/watch_logic.h"

namespace {

using qhb::library::CallDirection;

// One thread's calls in flight. `call` and `rescued` are shared with the
// watchdog; `sequence` is the owner's, `seen` the watchdog's.
struct alignas(64) CallSlot {
  std::atomic<std::uint64_t> call;
  std::atomic<std::uint64_t> rescued;
  std::atomic<int> owned;
  std::uint64_t sequence;
  std::uint64_t seen;
};

constexpr int kSlotsPerBlock = 32;
struct SlotBlock {
  CallSlot slots[kSlotsPerBlock];
  SlotBlock* next;
};

// Blocks are added at the front and never freed, so the watchdog walks them
// without a lock.
std::atomic<SlotBlock*> blocks{nullptr};

pthread_once_t slotKeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t slotKey;
bool slotKeyMade = false;

void ReleaseSlot(void* slot) {
  auto* s = static_cast<CallSlot*>(slot);
  s->call.store(0, std::memory_order_release);
  s->owned.store(0, std::memory_order_release);
}

void ForgetOtherThreadsInChild();

// The key's destructor gives a slot back when its thread ends. The main
// thread runs no key destructor at exit(), so its slot stays its own for
// every call an exit handler makes. Made before the first slot or hold,
// and with it what a forked child must forget.
void MakeSlotKey() {
  slotKeyMade = pthread_key_create(&slotKey, ReleaseSlot) == 0;
  pthread_atfork(nullptr, nullptr, ForgetOtherThreadsInChild);
}

CallSlot* ClaimSlot() {
  for (SlotBlock* b = blocks.load(std::memory_order_acquire); b != nullptr; b = b->next) {
    for (CallSlot& s : b->slots) {
      int free = 0;
      if (s.owned.load(std::memory_order_relaxed) == 0 && s.owned.compare_exchange_strong(free, 1)) return &s;
    }
  }
  void* memory = std::aligned_alloc(alignof(SlotBlock), sizeof(SlotBlock));
  if (memory == nullptr) return nullptr;
  std::memset(memory, 0, sizeof(SlotBlock));
  auto* fresh = static_cast<SlotBlock*>(memory);
  fresh->slots[0].owned.store(1, std::memory_order_relaxed);
  SlotBlock* head = blocks.load(std::memory_order_relaxed);
  do {
    fresh->next = head;
  } while (!blocks.compare_exchange_weak(head, fresh, std::memory_order_acq_rel));
  return &fresh->slots[0];
}

// The calling thread's slot; `temporary` when it could not be kept for the
// thread and must be given back after the call.
CallSlot* ThreadSlot(bool* temporary) {
  pthread_once(&slotKeyOnce, MakeSlotKey);
  if (slotKeyMade) {
    if (auto* slot = static_cast<CallSlot*>(pthread_getspecific(slotKey))) return slot;
  }
  CallSlot* slot = ClaimSlot();
  if (slot == nullptr) return nullptr;
  if (slotKeyMade && pthread_setspecific(slotKey, slot) == 0) return slot;
  *temporary = true;
  return slot;
}

// ---- The watchdog -----------------------------------------------------------

qhb::library::Lock watchLock;
pthread_cond_t watchWake = PTHREAD_COND_INITIALIZER;
bool watchStarted = false;  // under watchLock
bool watchWanted = false;   // under watchLock: a call found it asleep
std::atomic<int> polling{0};
std::atomic<std::uint32_t> holders{0};
std::atomic<std::uint64_t> writesRescued{0};
std::atomic<std::uint64_t> readsRescued{0};
std::atomic<std::uint64_t> wakeups{0};

// Written once by the probe; the watchdog may read `read` meanwhile.
struct NoWaitSupport {
  std::atomic<bool> read{false};
  std::atomic<bool> write{false};
};
pthread_once_t supportOnce = PTHREAD_ONCE_INIT;
NoWaitSupport support;

ssize_t PlainRead(int fd, std::uint64_t* value) { return read(fd, value, sizeof(*value)); }
ssize_t PlainWrite(int fd, std::uint64_t* value) { return write(fd, value, sizeof(*value)); }

ssize_t NoWaitRead(int fd, std::uint64_t* value) {
  iovec io{value, sizeof(*value)};
  return preadv2(fd, &io, 1, -1, RWF_NOWAIT);
}

ssize_t NoWaitWrite(int fd, std::uint64_t* value) {
  iovec io{value, sizeof(*value)};
  return pwritev2(fd, &io, 1, -1, RWF_NOWAIT);
}

bool IsEventfd(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != 0) return false;
  char path[32];
  char link[64];
  std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(path, link, sizeof(link) - 1);
  if (n < 0) return false;
  link[n] = '\0';
  return std::strcmp(link, "anon_inode:[eventfd]") == 0;
}

void SleepNs(std::uint64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

// Whether fd, as poll() sees it now, leaves a call in `direction` waiting.
bool PollSaysWaiting(int fd, CallDirection direction) {
  pollfd p{fd, static_cast<short>(POLLIN | POLLOUT), 0};
  if (poll(&p, 1, 0) < 0 || (p.revents & POLLNVAL)) return false;
  return qhb::library::WaitsOnCounter(direction, (p.revents & POLLIN) != 0, (p.revents & POLLOUT) != 0);
}

// Ends the wait of the call `word` in `slot`, if it waits on its counter.
void Examine(CallSlot& slot, std::uint64_t word) {
  const int fd = qhb::library::CallFd(word);
  const CallDirection direction = qhb::library::CallDirectionOf(word);
  // A look at the number first, which opens nothing: a call whose
  // descriptor is ready for it is running, preempted or returning.
  if (!PollSaysWaiting(fd, direction)) return;
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return;
  // Still the same call after the copy was made: the copy is of the
  // descriptor that call waits in, not of a number reused since.
  if (slot.call.load() == word && IsEventfd(copy)) {
    if (PollSaysWaiting(copy, direction)) {
      std::uint64_t value = 0;
      // Recorded first: the rescue lets the call return at once.
      slot.rescued.store(word);
      if (direction == CallDirection::Write) {
        if (std::atomic<std::uint8_t>* entry = qhb::library::DescriptorEntry(fd, true)) {
          entry->fetch_or(QHB_DESCRIPTOR_FOUND_FULL);
        }
        writesRescued.fetch_add(1);
        // The counter is full (it cannot be empty): taking it cannot wait,
        // except on a kernel without RWF_NOWAIT for reads if the peer takes
        // it first, in which case the stuck write has completed already.
        if (support.read) {
          NoWaitRead(copy, &value);
        } else {
          fcntl(copy, F_SETFL, fcntl(copy, F_GETFL) | O_NONBLOCK);
          PlainRead(copy, &value);
        }
      } else {
        readsRescued.fetch_add(1);
        // The counter is empty: one more cannot wait, unless the peer fills
        // it meanwhile, which itself ends the stuck read.
        value = 1;
        PlainWrite(copy, &value);
      }
    }
  }
  close(copy);
}

// One look at every slot; the number of calls in flight.
unsigned ScanOnce(bool examine) {
  unsigned inFlight = 0;
  for (SlotBlock* b = blocks.load(std::memory_order_acquire); b != nullptr; b = b->next) {
    for (CallSlot& slot : b->slots) {
      const std::uint64_t word = slot.call.load();
      const qhb::library::SlotVerdict verdict = qhb::library::ScanSlot(slot.seen, word);
      if (verdict == qhb::library::SlotVerdict::Idle) continue;
      ++inFlight;
      if (examine && verdict == qhb::library::SlotVerdict::Examine) Examine(slot, word);
    }
  }
  return inFlight;
}

// Scans until no bridge is open and nothing has been in flight for a while.
void PollUntilIdle() {
  unsigned idleScans = 0;
  for (;;) {
    wakeups.fetch_add(1, std::memory_order_relaxed);
    const unsigned inFlight = ScanOnce(true);
    idleScans = inFlight == 0 ? idleScans + 1 : 0;
    const qhb::library::ScanPlan plan = qhb::library::PlanAfterScan(inFlight, holders.load(), idleScans);
    if (plan.mayStop) {
      // A call that starts now either sees polling at 0 and wakes the
      // watchdog, or was stored before this store and is seen by the scan
      // below (both sides use sequentially consistent accesses).
      polling.store(0);
      unsigned seen = 0;
      for (SlotBlock* b = blocks.load(std::memory_order_acquire); b != nullptr; b = b->next) {
        for (CallSlot& slot : b->slots) seen += slot.call.load() != 0;
      }
      if (seen == 0 && holders.load() == 0) return;
      polling.store(1);
    }
    SleepNs(plan.sleepNs);
  }
}

void* WatchMain(void*) {
  watchLock.Acquire();
  for (;;) {
    while (!watchWanted && holders.load() == 0) pthread_cond_wait(&watchWake, watchLock.native());
    watchWanted = false;
    polling.store(1);
    watchLock.Release();
    PollUntilIdle();
    watchLock.Acquire();
  }
  return nullptr;
}

// A child made by fork() has only the thread that forked: no watchdog, no
// other thread's call in flight (a slot left as its thread had it would be
// examined, and its descriptor number, reused by the child, rescued), and no
// bridge of its own, so no holder (releases of the parent's holds saturate).
void ForgetOtherThreadsInChild() {
  watchLock = qhb::library::Lock();
  watchStarted = false;
  watchWanted = false;
  polling.store(0);
  holders.store(0);
  const CallSlot* mine = slotKeyMade ? static_cast<CallSlot*>(pthread_getspecific(slotKey)) : nullptr;
  for (SlotBlock* b = blocks.load(std::memory_order_acquire); b != nullptr; b = b->next) {
    for (CallSlot& slot : b->slots) {
      slot.seen = 0;
      if (&slot == mine) continue;
      slot.call.store(0);
      slot.rescued.store(0);
      slot.owned.store(0);
    }
  }
}

// Under watchLock. The thread blocks every signal, so that it never takes
// one meant for the process's other threads; it is never joined and keeps
// running until the process ends, exit handlers included.
void StartWatchdog() {
  if (watchStarted) return;
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  watchStarted = pthread_create(&thread, &attributes, WatchMain, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void WakeWatchdog() {
  qhb::library::Hold hold(watchLock);
  StartWatchdog();
  watchWanted = true;
  pthread_cond_signal(&watchWake);
}

// Runs `op` on fd in sight of the watchdog; `rescued` when the watchdog
// ended its wait.
ssize_t Guarded(int fd, CallDirection direction, ssize_t (*op)(int, std::uint64_t*), std::uint64_t* value,
                bool* rescued) {
  bool temporary = false;
  CallSlot* slot = ThreadSlot(&temporary);
  if (slot == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  slot->sequence = (slot->sequence + 1) & qhb::library::kSequenceMask;
  if (slot->sequence == 0) slot->sequence = 1;
  const std::uint64_t word = qhb::library::CallWord(slot->sequence, direction, fd);
  slot->call.store(word);
  if (polling.load() == 0) WakeWatchdog();
  ssize_t n;
  do {
    n = op(fd, value);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  slot->call.store(0, std::memory_order_release);
  *rescued = slot->rescued.load(std::memory_order_acquire) == word;
  if (temporary) ReleaseSlot(slot);
  errno = saved;
  return n;
}

// Asks the kernel once, on a blocking eventfd of our own, whether it honours
// RWF_NOWAIT on each side: an empty counter must refuse a read with EAGAIN,
// a full one a write (in sight of the watchdog, in case a kernel took the
// flag and waited anyway).
void ProbeNoWait() {
  const int fd = eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return;
  std::uint64_t value = 0;
  support.read = NoWaitRead(fd, &value) < 0 && errno == EAGAIN;
  value = 0xfffffffffffffffeull;  // the counter's ceiling
  if (write(fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) {
    value = 1;
    bool rescued = false;
    support.write = Guarded(fd, CallDirection::Write, NoWaitWrite, &value, &rescued) < 0 && errno == EAGAIN;
  }
  close(fd);
}

const NoWaitSupport& Support() {
  pthread_once(&supportOnce, ProbeNoWait);
  return support;
}

// A write to a descriptor found full before: a full counter is an event set
// already, told by one poll instead of a wait.
bool KnownFullAndStillFull(int fd) {
  if (!(qhb_descriptor_flags(fd) & QHB_DESCRIPTOR_FOUND_FULL)) return false;
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, 0) == 0;
}

}  // namespace

extern "C" {

QHB_PLATFORM_API int qhb_eventfd_add_one(int fd, int how) {
  std::uint64_t one = 1;
  const bool noWait = how == QHB_EVENTFD_NOWAIT || (how == QHB_EVENTFD_BEST && Support().write);
  if (noWait) {
    if (NoWaitWrite(fd, &one) == static_cast<ssize_t>(sizeof(one))) return 0;
    return errno == EAGAIN ? 0 : errno;  // EAGAIN: full, the event is set already
  }
  if (how == QHB_EVENTFD_BEST && KnownFullAndStillFull(fd)) return 0;
  bool rescued = false;
  if (Guarded(fd, CallDirection::Write, PlainWrite, &one, &rescued) == static_cast<ssize_t>(sizeof(one))) return 0;
  // EAGAIN: the descriptor is non-blocking (its maker's choice, or the
  // peer's, on the description both share) and the counter is full, which
  // is an event set already.
  return errno == EAGAIN ? 0 : errno;
}

QHB_PLATFORM_API int qhb_eventfd_take(int fd, int how) {
  std::uint64_t count = 0;
  const bool noWait = how == QHB_EVENTFD_NOWAIT || (how == QHB_EVENTFD_BEST && Support().read);
  if (noWait) return NoWaitRead(fd, &count) == static_cast<ssize_t>(sizeof(count)) ? 0 : errno;
  bool rescued = false;
  if (Guarded(fd, CallDirection::Read, PlainRead, &count, &rescued) != static_cast<ssize_t>(sizeof(count))) {
    return errno;
  }
  // The one count came from the watchdog: there was nothing to take.
  return rescued && count == 1 ? EAGAIN : 0;
}

QHB_PLATFORM_API uint32_t qhb_eventfd_nowait_support(void) {
  const NoWaitSupport& s = Support();
  return (s.read ? 1u : 0u) | (s.write ? 2u : 0u);
}

QHB_PLATFORM_API void qhb_watch_hold(void) {
  pthread_once(&slotKeyOnce, MakeSlotKey);
  holders.fetch_add(1);
  if (polling.load() == 0) WakeWatchdog();
}

// Never below zero: a forked child counts none of its parent's holds, and
// may still release one of them.
QHB_PLATFORM_API void qhb_watch_release(void) {
  std::uint32_t now = holders.load();
  while (now != 0 && !holders.compare_exchange_weak(now, now - 1)) {
  }
}

QHB_PLATFORM_API void qhb_watch_get_counts(qhb_watch_counts* out) {
  out->writes_rescued = writesRescued.load();
  out->reads_rescued = readsRescued.load();
  out->wakeups = wakeups.load();
  out->holders = holders.load();
  out->polling = static_cast<std::uint32_t>(polling.load());
}

}  // extern "C"
