// Reads and writes of an eventfd that never block; see eventfd_io.h.
#include "eventfd_io.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qhb::platform {

namespace {

// A blocked call is interrupted this often until it returns.
constexpr long kInterruptPeriodNs = 5'000'000;

void IgnoreSignal(int) {}

// The signal the timers raise: a real-time one nobody in the process handles
// yet, given a handler that does nothing and does not restart calls. 0 when
// none is free.
int InterruptSignal() {
  static const int chosen = [] {
    for (int signo = SIGRTMAX - 1; signo > SIGRTMIN + 4; --signo) {
      struct sigaction current {};
      if (sigaction(signo, nullptr, &current) != 0) continue;
      if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO)) continue;
      struct sigaction handler {};
      handler.sa_handler = IgnoreSignal;
      sigemptyset(&handler.sa_mask);
      handler.sa_flags = 0;  // no SA_RESTART: a blocked call must return
      if (sigaction(signo, &handler, nullptr) == 0) return signo;
    }
    return 0;
  }();
  return chosen;
}

// The calling thread's timer, made at its first guarded call and deleted
// when the thread ends.
class ThreadInterruptTimer {
 public:
  ThreadInterruptTimer() {
    const int signo = InterruptSignal();
    if (signo == 0) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signo;
    event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    ready_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
  }
  ~ThreadInterruptTimer() {
    if (ready_) timer_delete(timer_);
  }
  ThreadInterruptTimer(const ThreadInterruptTimer&) = delete;
  ThreadInterruptTimer& operator=(const ThreadInterruptTimer&) = delete;

  // Runs `call` with the timer firing every few milliseconds until it returns.
  template <typename Call>
  ssize_t Run(Call call) {
    if (!ready_) return call();
    itimerspec on {};
    on.it_value.tv_nsec = kInterruptPeriodNs;
    on.it_interval.tv_nsec = kInterruptPeriodNs;
    timer_settime(timer_, 0, &on, nullptr);
    const ssize_t result = call();
    const int saved = errno;
    const itimerspec off {};
    timer_settime(timer_, 0, &off, nullptr);
    errno = saved;
    return result;
  }

 private:
  timer_t timer_ {};
  bool ready_ = false;
};

ssize_t Guarded(ssize_t (*call)(int, std::uint64_t*), int fd, std::uint64_t* value) {
  thread_local ThreadInterruptTimer timer;
  return timer.Run([&] { return call(fd, value); });
}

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

struct NoWaitSupport {
  bool read = false;
  bool write = false;
};

// Asks the kernel once, on a blocking eventfd of our own, whether it honours
// RWF_NOWAIT on each side: an empty counter must refuse a read with EAGAIN,
// a full one a write (under the timer, in case a kernel took the flag and
// waited anyway).
NoWaitSupport ProbeNoWait() {
  NoWaitSupport support;
  const int fd = eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return support;
  std::uint64_t value = 0;
  support.read = NoWaitRead(fd, &value) < 0 && errno == EAGAIN;
  value = 0xfffffffffffffffeull;  // the counter's ceiling
  if (write(fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) {
    value = 1;
    support.write = Guarded(NoWaitWrite, fd, &value) < 0 && errno == EAGAIN;
  }
  close(fd);
  return support;
}

const NoWaitSupport& Support() {
  static const NoWaitSupport support = ProbeNoWait();
  return support;
}

}  // namespace

bool TakeCount(int fd, EventfdIo how) {
  std::uint64_t count = 0;
  const bool noWait = how == EventfdIo::NoWaitFlag || (how == EventfdIo::Best && Support().read);
  const ssize_t n = noWait ? NoWaitRead(fd, &count) : Guarded(PlainRead, fd, &count);
  if (n == static_cast<ssize_t>(sizeof(count))) return true;
  if (errno == EINTR) errno = EAGAIN;  // it waited: the counter was empty
  return false;
}

bool AddOne(int fd, EventfdIo how) {
  std::uint64_t one = 1;
  const bool noWait = how == EventfdIo::NoWaitFlag || (how == EventfdIo::Best && Support().write);
  const ssize_t n = noWait ? NoWaitWrite(fd, &one) : Guarded(PlainWrite, fd, &one);
  if (n == static_cast<ssize_t>(sizeof(one))) return true;
  return errno == EAGAIN || errno == EINTR;  // EINTR: it waited, so it was full
}

bool ReadNoWaitSupported() { return Support().read; }
bool WriteNoWaitSupported() { return Support().write; }

}  // namespace qhb::platform
