// What an RttSession's sampling thread works on: the session's settings, its
// ICMP handle, its probes and what it publishes. The session and its thread
// hold it together, so that a session collected while its echo still waits
// can leave the thread to end on its own.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/library/lock.h"
#include "platform/platform.h"
#include "platform/stop_wait.h"
#include "rtt/probes.h"
#include "rtt/sampler.h"

namespace qhb {

struct SamplingState {
  SamplingState() = default;
  SamplingState(const SamplingState&) = delete;
  SamplingState& operator=(const SamplingState&) = delete;

  // Asks the sampling thread to end, and waits for nothing: a sleep ends at
  // once, and on Linux an echo in flight too.
  void RequestStop() {
    stopRequested.store(true);
    stopWait.Stop();
  }
  // The sampling thread's last act: after it, the thread touches nothing
  // but its own reference to this state.
  void MarkEnded() {
    qhb::library::Hold hold(endLock_);
    ended_.store(true, std::memory_order_release);
    endWake_.WakeAll();
  }
  bool Ended() const { return ended_.load(std::memory_order_acquire); }
  void WaitEnded() {
    qhb::library::Hold hold(endLock_);
    while (!Ended()) endWake_.Wait(endLock_);
  }

  // The whole body of the sampling thread. Once the sampler returns, the
  // thread closes the ICMP handle and gives back its search, so that
  // nothing can use them afterwards, whoever waits for the thread, and
  // marks itself ended.
  void RunSampler();

  std::uint32_t remoteAddr = 0;  // network byte order
  std::uint16_t remotePort = 0;  // host byte order; 0: none given
  ProbeMethod method = ProbeMethod::Auto;
  std::uint32_t pollIntervalMs = 500;
  std::uint32_t icmpTimeoutMs = 200;
  HANDLE icmpHandle = nullptr;
  std::atomic<bool> stopRequested{false};
  // Ended by a stop: the sampling thread's sleeps return at once.
  platform::StopWait stopWait;
  SampleRecord record;

 private:
  friend class SamplingThreadWorld;
  bool EnableEstats(std::uint32_t& errorCode);
  ProbeResult ReadEstatsRtt();
  ProbeResult SendEcho();

  // The host's connection whose statistics are read. Only the sampling
  // thread touches it; whether it is current is the sampler's to know.
  MIB_TCPROW_OWNER_PID estatsRow{};
  // The endpoint among those the process searches for, while this session
  // searches. Only the sampling thread touches it.
  SearchTicket searchTicket;
  // No kernel handle: a session holds nothing more than its thread.
  qhb::library::Lock endLock_;
  qhb::library::Condition endWake_;
  std::atomic<bool> ended_{false};
};

}  // namespace qhb
