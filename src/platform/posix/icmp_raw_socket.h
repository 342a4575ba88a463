// The process's one raw ICMP socket, which the echo requests of its raw
// handles share.
#pragma once

#include <cstdint>
#include <vector>

#include "iphlpapi.h"
#include "iphlpapi_echo.h"
#include "platform/library/lock.h"

namespace qhb::platform {

class RequestSignal;

// The process's one raw ICMP socket. The kernel offers every ICMP packet to
// every raw ICMP socket of the namespace, and runs each one's filter on it:
// with a socket per handle, each of N handles' packets costs N, so N
// sessions cost N². One socket costs each packet once. Its filter keeps only
// what can answer the process's identifier block. Each raw handle is a
// descriptor of its own for the socket, so that handle values stay
// descriptors, distinct while open.
//
// No thread of its own reads the socket: the requests that wait take turns.
// One of them at a time reads, hands each answer it finds to the request it
// answers, and when its own answer came or its time is up, passes the turn
// to another that waits. On the loopback, or wherever the answer is queued
// by the time its send returns, a request reads its own answer at once and
// costs one wake-up in all, as a datagram socket's does.
//
// The socket belongs to the network namespace the first raw handle was
// made in. Each socket the process opens has a generation of its own; a
// child made by fork() forgets its parent's socket and opens one of its own
// for its own raw handles, while the raw handles it inherited answer nothing
// there.
class RawEchoSocket {
 public:
  // A descriptor of the socket for a new handle, the handle's identifier and
  // the socket's generation; -1 with `error` set when none can be had.
  int Open(std::uint16_t& id, std::uint32_t& generation, DWORD& error);
  // After the handle's descriptor is closed: its identifier given back, and
  // with the last handle, the socket closed.
  void Close(std::uint16_t id, std::uint32_t generation);
  // Sends `message` on `fd` (at `sentNs`, `sentRealNs` on the kernel's
  // receive-time clock) and waits for its answer until `timeoutMs` has
  // passed. 0 and `wait` filled in, or the IP status of a failure.
  DWORD Exchange(int fd, std::uint16_t id, std::uint32_t generation, std::uint16_t sequence,
                 const std::vector<unsigned char>& message, DWORD timeoutMs, EchoWait& wait, std::uint64_t& sentNs,
                 std::uint64_t& sentRealNs);

 private:
  int OpenLocked(std::uint16_t& id, DWORD& error);
  bool StartLocked(DWORD& error);
  int AttachFilterLocked();
  void CloseSocketLocked();
  void ForgetParentsLocked();
  // The request that is to read next, when none reads: promised a wake, to
  // be given once the lock is released.
  RequestSignal* PassTurnLocked();
  // Reads the socket through `fd` until `own` is answered or `deadlineNs`
  // (CLOCK_MONOTONIC) passes. Only the request whose turn it is reads.
  void ReadUntil(int fd, EchoWait& own, std::uint64_t deadlineNs);
  // Reads what is queued and hands each answer to its request; true, with
  // the rest left queued, once `own` is answered.
  bool DeliverQueued(int fd, EchoWait& own);
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();
  // A stop of the thread that waits for `wait` (StopWait's hook): its
  // wait ends, and when it reads the socket, its poll too.
  struct Cancelling {
    RawEchoSocket* socket;
    EchoWait* wait;
  };
  static void Cancel(void* cancelling);

  qhb::library::Lock lock_;
  int socket_ = -1;
  // Room for the largest IP packet (a reply echoes all the data it was
  // sent), used by the request whose turn it is to read; kept for good, so
  // that no close can take it from under a read.
  std::vector<unsigned char> packet_ = std::vector<unsigned char>(65535);
  EchoWait* reader_ = nullptr;     // the request that reads the socket
  EchoWait* turnGiven_ = nullptr;  // none reads: the request woken to read
  int wakeReader_ = -1;            // an eventfd beside the socket: a stop of the reader
  bool forked_ = false;            // this is a child made by fork(); what is here is its parent's
  bool forkHandled_ = false;
  std::uint32_t generation_ = 0;
  std::uint32_t handles_ = 0;
  std::uint32_t filterSize_ = 0;  // the block size the attached filter accepts
  int ttl_ = 64;
  EchoIdBlock* ids_ = nullptr;  // while the socket is open
  EchoWaits waits_;
};

// Never destroyed: sampling threads may still use it while the process exits.
RawEchoSocket& RawEchoes();

}  // namespace qhb::platform
