// The process's two raw ICMP sockets, which the echo requests of its raw
// handles share.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <pthread.h>
#include <unordered_set>
#include <vector>

#include "iphlpapi.h"
#include "iphlpapi_echo.h"
#include "platform/library/lock.h"

namespace qhb::platform {

class RequestSignal;

// The lock of the process's raw sockets. Many threads hold it, each for a
// lookup in a table at a time: it spins a little before it sleeps, since a
// thread that sleeps for it costs a wake-up. Held by std::lock_guard.
class RawEchoLock {
 public:
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

// The process's raw ICMP sockets. The kernel offers every ICMP packet to
// every raw ICMP socket of the namespace, and runs each one's filter on it:
// with a socket per handle, each of N handles' packets costs N, so N
// sessions cost N². Each of the process's sockets costs each packet once.
// Each raw handle is a descriptor of its own for the first socket, so that
// handle values stay descriptors, distinct while open; every request goes
// out on it.
//
// A handle has two identifiers: its own, from a block whose numbers the
// first socket's filter keeps, and its quiet twin, 32768 further on, which
// the second socket's filter keeps. A request carries the handle's own
// identifier when the handle's last request was answered (a reply or an
// error), its twin when it went unanswered: so the requests that wait for a
// silent address wait on the second socket, and the answers of addresses
// that answer come to the first, where no such request waits to be woken
// by them.
//
// No thread of its own reads the sockets: the requests that wait on a
// socket take turns reading it. One of them at a time reads, hands each
// answer it finds to the request it answers, and when its own answer came
// or its time is up, passes the turn to another that waits on that socket.
// On the loopback, or wherever the answer is queued by the time its send
// returns, a request reads its own answer at once and costs one wake-up in
// all, as a datagram socket's does.
//
// The sockets belong to the network namespace the first raw handle was made
// in. Each pair the process opens has a generation of its own; a child made
// by fork() forgets its parent's sockets and opens its own for its own raw
// handles, while the raw handles it inherited answer nothing there.
class RawEchoSocket {
 public:
  // A descriptor of the first socket for a new handle, the handle's
  // identifier and the sockets' generation; -1 with `error` set when none
  // can be had.
  int Open(std::uint16_t& id, std::uint32_t& generation, DWORD& error);
  // After the handle's descriptor is closed: its identifier given back, and
  // with the last handle, the sockets closed (once no request waits).
  void Close(std::uint16_t id, std::uint32_t generation);
  // The identifier the next request of handle `id` carries: its own, or its
  // twin when its last request went unanswered.
  std::uint16_t RequestId(std::uint16_t id);
  // Sends `message` (which carries `requestId`) on `fd` (at `sentNs`,
  // `sentRealNs` on the kernel's receive-time clock) and waits for its
  // answer until `timeoutMs` has passed. 0 and `wait` filled in, or the IP
  // status of a failure.
  DWORD Exchange(int fd, std::uint16_t requestId, std::uint32_t generation, std::uint16_t sequence,
                 const std::vector<unsigned char>& message, DWORD timeoutMs, EchoWait& wait, std::uint64_t& sentNs,
                 std::uint64_t& sentRealNs);

 private:
  // One socket, and the requests that wait for what it receives.
  struct Group {
    int socket = -1;
    int wakeReader = -1;            // an eventfd beside the socket: a stop of the reader
    EchoWait* reader = nullptr;     // the request that reads the socket
    EchoWait* turnGiven = nullptr;  // none reads: the request woken to read
    EchoWaits waits;
    // Room for the largest IP packet, used by the request whose turn it is
    // to read; kept for good, so that no close can take it from under a read.
    std::unique_ptr<unsigned char[]> packet{new unsigned char[65535]};
  };
  // The requests of handles whose last request was answered; of those whose
  // last went unanswered.
  static constexpr int kAnswered = 0;
  static constexpr int kQuiet = 1;

  int OpenLocked(std::uint16_t& id, DWORD& error);
  bool StartLocked(DWORD& error);
  bool StartGroupLocked(Group& group);
  int AttachFiltersLocked();
  void CloseSocketLocked();
  void ForgetParentsLocked();
  // The request that is to read `group`'s socket next, when none reads:
  // promised a wake, to be given once the lock is released.
  static RequestSignal* PassTurnLocked(Group& group);
  // Reads `group`'s socket until `own` is answered or `deadlineNs`
  // (CLOCK_MONOTONIC) passes. Only the request whose turn it is reads.
  void ReadUntil(Group& group, EchoWait& own, std::uint64_t deadlineNs);
  // Reads what is queued and hands each answer to its request; true, with
  // the rest left queued, once `own` is answered.
  bool DeliverQueued(Group& group, EchoWait& own);
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();
  // A stop of the thread that waits for `wait` (StopWait's hook): its
  // wait ends, and when it reads the socket, its poll too.
  struct Cancelling {
    RawEchoSocket* socket;
    Group* group;
    EchoWait* wait;
  };
  static void Cancel(void* cancelling);

  RawEchoLock lock_;
  Group groups_[2];
  bool forked_ = false;  // this is a child made by fork(); what is here is its parent's
  bool forkHandled_ = false;
  std::uint32_t generation_ = 0;
  std::uint32_t handles_ = 0;
  std::uint32_t exchanges_ = 0;   // requests under way: the sockets stay open for them
  std::uint32_t filterSize_ = 0;  // the block size the attached filters accept
  int ttl_ = 64;
  EchoIdBlock* ids_ = nullptr;               // while the sockets are open
  std::unordered_set<std::uint16_t> quiet_;  // the handles whose last request went unanswered
};

// Never destroyed: sampling threads may still use it while the process exits.
RawEchoSocket& RawEchoes();

}  // namespace qhb::platform
