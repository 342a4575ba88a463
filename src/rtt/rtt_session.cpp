#include "rtt/rtt_session.h"

#include <chrono>
#include <string>
#include <system_error>

#include "napi/errors.h"
#include "rtt/options.h"
#include "rtt/probes.h"

namespace qhb {

namespace {

// A key counts as present along the prototype chain; an absent key reads as
// undefined, which every check below treats as "wrong type".
Napi::Value OptionValue(Napi::Object options, const char* key) {
  return options.Has(key) ? options.Get(key) : options.Env().Undefined();
}

}  // namespace

// The sampler's view of the world from the sampling thread: the steady clock,
// sleeps that a stop ends at once, the session's stop flag and its probes.
class SamplingThreadWorld final : public SamplerWorld {
 public:
  explicit SamplingThreadWorld(RttSession& session) : session_(session) {}

  std::uint64_t NowNs() override {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  }
  void SleepMs(std::uint32_t milliseconds) override { session_.stopWait.WaitMs(milliseconds); }
  bool StopRequested() override { return session_.stopRequested.load(); }
  bool EnableEstats(std::uint32_t& errorCode) override { return session_.EnableEstats(errorCode); }
  ProbeResult ReadEstatsRtt() override { return session_.ReadEstatsRtt(); }
  ProbeResult SendEcho() override { return session_.SendEcho(); }

 private:
  RttSession& session_;
};

void RttSessionSet::Remove(RttSession* session) {
  sessions_.erase(session);
  if (tornDown_ && sessions_.empty()) delete this;
}

void RttSessionSet::TearDown(RttSessionSet* set) {
  // The finalizers that run next each wait for their own thread only.
  for (RttSession* session : set->sessions_) session->RequestStop();
  set->tornDown_ = true;
  if (set->sessions_.empty()) delete set;
}

Napi::Function RttSession::DefineClass(Napi::Env env) {
  // Run before the environment finalizes the sessions still alive: the
  // hooks added last run first.
  auto* running = new RttSessionSet();
  env.AddCleanupHook(&RttSessionSet::TearDown, running);
  return ObjectWrap::DefineClass(env, "RttSession",
                                 {
                                     InstanceMethod<&RttSession::Read>("read", napi_default),
                                     InstanceMethod<&RttSession::StopMember>("stop", napi_default),
                                     InstanceMethod<&RttSession::Attempts>("attempts", napi_default),
                                     InstanceMethod<&RttSession::Successes>("successes", napi_default),
                                     InstanceMethod<&RttSession::LastError>("lastError", napi_default),
                                     InstanceMethod<&RttSession::SourceMode>("sourceMode", napi_default),
                                 },
                                 running);
}

RttSession::RttSession(const Napi::CallbackInfo& info) : ObjectWrap(info) { Construct(info); }

void RttSession::Construct(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Option errors are raised pending: thrown into JavaScript at once, so the
  // object stays wrapped (with nothing to release) until it is collected.
  auto raise = [](const Napi::Error& error) { error.ThrowAsJavaScriptException(); };

  if (info.Length() < 1 || !IsObjectOrFunction(info[0])) {
    return raise(Napi::TypeError::New(env, "RttSession: options object required"));
  }
  Napi::Object options = info[0].As<Napi::Object>();

  Napi::Value addr = OptionValue(options, "remoteAddr");
  if (!addr.IsString()) return raise(Napi::TypeError::New(env, "RttSession: remoteAddr required"));
  if (!ParseIpv4Literal(addr.As<Napi::String>().Utf8Value(), remoteAddr)) {
    return raise(Napi::TypeError::New(env, "RttSession: remoteAddr is not a valid IPv4 literal"));
  }

  // Numbers are taken as ToUint32 takes them; the port keeps its low 16 bits.
  Napi::Value port = OptionValue(options, "remotePort");
  remotePort = port.IsNumber() ? static_cast<std::uint16_t>(port.As<Napi::Number>().Uint32Value()) : 0;

  Napi::Value methodName = OptionValue(options, "method");
  method = methodName.IsString() ? MethodFromName(methodName.As<Napi::String>().Utf8Value()) : ProbeMethod::Auto;

  Napi::Value interval = OptionValue(options, "pollIntervalMs");
  pollIntervalMs = interval.IsNumber() ? interval.As<Napi::Number>().Uint32Value() : kDefaultPollIntervalMs;

  Napi::Value timeout = OptionValue(options, "icmpTimeoutMs");
  icmpTimeoutMs = timeout.IsNumber() ? timeout.As<Napi::Number>().Uint32Value() : kDefaultIcmpTimeoutMs;

  pollIntervalMs = ClampPollIntervalMs(pollIntervalMs);
  icmpTimeoutMs = ClampIcmpTimeoutMs(icmpTimeoutMs);

  if (method == ProbeMethod::Estats) {
    if (remotePort == 0) {
      return raise(Napi::TypeError::New(env, "RttSession: method='estats' requires remotePort"));
    }
  } else {
    HANDLE handle = IcmpCreateFile();
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      record.lastErrorCode.store(code, std::memory_order_relaxed);
      // Auto goes on without echo; Icmp has nothing else to measure with.
      if (method == ProbeMethod::Icmp) {
        return raise(Napi::Error::New(env, Win32ErrorMessage("RttSession: IcmpCreateFile failed", code)));
      }
    } else {
      icmpHandle = handle;
    }
  }

  stopRequested.store(false);
  record.lastRttMs.store(-1, std::memory_order_relaxed);
  record.sampleSource.store(SampleSource::None, std::memory_order_relaxed);
  try {
    samplingThread = std::thread(&RttSession::RunSampler, this);
  } catch (const std::system_error& error) {
    // No thread will use the handle, and no stop will find one to close.
    if (icmpHandle != nullptr) {
      IcmpCloseHandle(icmpHandle);
      icmpHandle = nullptr;
    }
    return raise(Napi::Error::New(
        env, std::string("RttSession: the sampling thread could not be started (") + error.what() + ")"));
  }
  runningIn = static_cast<RttSessionSet*>(info.Data());
  runningIn->Add(this);
}

RttSession::~RttSession() { Stop(); }

void RttSession::RequestStop() {
  stopRequested.store(true);
  stopWait.Stop();
}

void RttSession::Stop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    if (stopped) return;
    stopped = true;
  }
  if (runningIn != nullptr) runningIn->Remove(this);
  runningIn = nullptr;
  RequestStop();
  // A sleep ends at once, and on Linux an echo in flight; elsewhere an echo
  // runs to its end (at most icmpTimeoutMs). The handle is closed only once
  // nothing can use it.
  if (samplingThread.joinable()) samplingThread.join();
  searchTicket.Release();
  if (icmpHandle != nullptr) {
    IcmpCloseHandle(icmpHandle);
    icmpHandle = nullptr;
  }
}

void RttSession::RunSampler() {
  // Where the platform can, a stop ends the echo in flight too.
  platform::StopWait::Watch watch(stopWait);
  SamplingThreadWorld world(*this);
  Sampler sampler(SamplerSettings{method, pollIntervalMs, icmpHandle != nullptr}, record);
  sampler.Run(world);
}

bool RttSession::EnableEstats(std::uint32_t& errorCode) {
  MIB_TCPROW_OWNER_PID row{};
  // A stop ends the search between its steps, and a pause within it at once.
  auto pause = [this](std::uint64_t ns) {
    stopWait.WaitMs(static_cast<std::uint32_t>((ns + 999'999u) / 1'000'000u));
    return !stopRequested.load();
  };
  if (!FindOwnTcpRow(remoteAddr, remotePort, searchTicket, pause, row, &errorCode)) return false;
  if (stopRequested.load()) return false;
  MIB_TCPROW connection = ConnectionOf(row);
  TCP_ESTATS_PATH_RW_v0 rw{};
  rw.EnableCollection = TRUE;
  const ULONG result = SetPerTcpConnectionEStats(&connection, TcpConnectionEstatsPath, reinterpret_cast<PUCHAR>(&rw), 0,
                                                 sizeof(rw), 0);
  if (result != 0) {
    errorCode = result;
    return false;
  }
  estatsRow = row;
  searchTicket.Release();
  return true;
}

ProbeResult RttSession::ReadEstatsRtt() {
  MIB_TCPROW connection = ConnectionOf(estatsRow);
  TCP_ESTATS_PATH_ROD_v0 rod{};
  const ULONG result = GetPerTcpConnectionEStats(&connection, TcpConnectionEstatsPath, nullptr, 0, 0, nullptr, 0, 0,
                                                 reinterpret_cast<PUCHAR>(&rod), 0, sizeof(rod));
  return ResultFromPathStats(result, rod);
}

ProbeResult RttSession::SendEcho() {
  // A session that echoes never searches again.
  searchTicket.Release();
  // Aligned for the reply record at its start.
  union {
    ICMP_ECHO_REPLY first;
    unsigned char bytes[kEchoReplyBufferSize];
  } reply{};
  const DWORD replies = IcmpSendEcho2(icmpHandle, nullptr, nullptr, nullptr, remoteAddr,
                                      const_cast<unsigned char*>(kEchoPayload), kEchoPayloadSize, nullptr, reply.bytes,
                                      sizeof(reply.bytes), icmpTimeoutMs);
  const DWORD lastError = replies == 0 ? GetLastError() : 0;
  return ResultFromEcho(replies, lastError, reply.first);
}

Napi::Value RttSession::Read(const Napi::CallbackInfo& info) {
  const std::int32_t rtt = record.lastRttMs.load(std::memory_order_relaxed);
  if (rtt == -1) return info.Env().Null();
  return Napi::Number::New(info.Env(), rtt);
}

Napi::Value RttSession::StopMember(const Napi::CallbackInfo& info) {
  Stop();
  return info.Env().Undefined();
}

Napi::Value RttSession::Attempts(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), record.Attempts());
}

Napi::Value RttSession::Successes(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), record.Successes());
}

Napi::Value RttSession::LastError(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), record.lastErrorCode.load(std::memory_order_relaxed));
}

Napi::Value RttSession::SourceMode(const Napi::CallbackInfo& info) {
  switch (record.sampleSource.load(std::memory_order_relaxed)) {
    case SampleSource::Icmp: return Napi::String::New(info.Env(), "icmp");
    case SampleSource::Estats: return Napi::String::New(info.Env(), "estats");
    case SampleSource::None: break;
  }
  return Napi::String::New(info.Env(), "none");
}

}  // namespace qhb
