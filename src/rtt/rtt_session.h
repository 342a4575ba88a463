// RttSession: round-trip-time probe toward one IPv4 endpoint, measured by a
// sampling thread of its own from the kernel's statistics of the host's TCP
// connection to it, or by ICMP echo.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "napi/napi.h"
#include "rtt/sampling_state.h"
#include "rtt/sampling_threads.h"

namespace qhb {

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
  // Once: ends the sampling thread, which closes the ICMP handle.
  void Stop();
  // Once, and true, unless Stop ran already.
  bool MarkStopped();

  // Shared with the sampling thread, which may outlive a collected session.
  std::shared_ptr<SamplingState> sampling = std::make_shared<SamplingState>();
  std::thread samplingThread;
  std::mutex stopMutex;
  bool stopped = false;
  // The environment's sampling threads, while this session's runs there.
  SamplingThreads* runningIn = nullptr;
};

}  // namespace qhb
