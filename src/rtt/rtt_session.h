// RttSession: round-trip-time probe toward one IPv4 endpoint, measured by a
// sampling thread of its own from the kernel's statistics of the host's TCP
// connection to it, or by ICMP echo.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "napi/napi.h"
#include "platform/platform.h"
#include "platform/stop_wait.h"
#include "rtt/probes.h"
#include "rtt/sampler.h"

namespace qhb {

class RttSession;

// The running sessions of one environment. Its teardown asks every one to
// stop before the finalizers wait for any, so that the whole ends within one
// echo wait, not one per session. Used on the JavaScript thread only; gone
// once the environment is torn down and no session is left in it.
class RttSessionSet {
 public:
  void Add(RttSession* session) { sessions_.insert(session); }
  void Remove(RttSession* session);
  // The environment's cleanup hook.
  static void TearDown(RttSessionSet* set);

 private:
  std::unordered_set<RttSession*> sessions_;
  bool tornDown_ = false;
};

class RttSession : public Napi::ObjectWrap<RttSession> {
 public:
  static Napi::Function DefineClass(Napi::Env env);

  explicit RttSession(const Napi::CallbackInfo& info);
  ~RttSession() override;

  RttSession(const RttSession&) = delete;
  RttSession& operator=(const RttSession&) = delete;

 private:
  Napi::Value Read(const Napi::CallbackInfo& info);
  Napi::Value StopMember(const Napi::CallbackInfo& info);
  Napi::Value Attempts(const Napi::CallbackInfo& info);
  Napi::Value Successes(const Napi::CallbackInfo& info);
  Napi::Value LastError(const Napi::CallbackInfo& info);
  Napi::Value SourceMode(const Napi::CallbackInfo& info);

  // Reads and checks the options, opens the ICMP handle and starts the
  // sampling thread. An error is left pending in JavaScript.
  void Construct(const Napi::CallbackInfo& info);
  // Once: ends the sampling thread, then closes the ICMP handle.
  void Stop();
  // Asks the sampling thread to end, and waits for nothing.
  void RequestStop();

  // Runs on the sampling thread.
  void RunSampler();
  // Runs on the sampling thread.
  bool EnableEstats(std::uint32_t& errorCode);
  // Runs on the sampling thread.
  ProbeResult ReadEstatsRtt();
  // Runs on the sampling thread.
  ProbeResult SendEcho();

  friend class SamplingThreadWorld;
  friend class RttSessionSet;

  std::uint32_t remoteAddr = 0;  // network byte order
  std::uint16_t remotePort = 0;  // host byte order; 0: none given
  ProbeMethod method = ProbeMethod::Auto;
  std::uint32_t pollIntervalMs = 500;
  std::uint32_t icmpTimeoutMs = 200;
  HANDLE icmpHandle = nullptr;
  // The host's connection whose statistics are read. Only the sampling
  // thread touches it; whether it is current is the sampler's to know.
  MIB_TCPROW_OWNER_PID estatsRow{};
  // The endpoint among those the process searches for, while this session
  // searches. Only the sampling thread touches it until stop has joined it.
  SearchTicket searchTicket;
  std::thread samplingThread;
  std::atomic<bool> stopRequested{false};
  // Ended by stop(): the sampling thread's sleeps return at once.
  platform::StopWait stopWait;
  SampleRecord record;
  std::mutex stopMutex;
  bool stopped = false;
  // The environment's running sessions, while this one is among them.
  RttSessionSet* runningIn = nullptr;
};

}  // namespace qhb
