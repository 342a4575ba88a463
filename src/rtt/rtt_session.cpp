#include "rtt/rtt_session.h"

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

Napi::Function RttSession::DefineClass(Napi::Env env) {
  // Run before the environment finalizes the sessions still alive: the
  // hooks added last run first.
  auto* running = new SamplingThreads();
  env.AddCleanupHook(&SamplingThreads::TearDown, running);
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
  SamplingState& state = *sampling;
  // Option errors are raised pending: thrown into JavaScript at once, so the
  // object stays wrapped (with nothing to release) until it is collected.
  auto raise = [](const Napi::Error& error) { error.ThrowAsJavaScriptException(); };

  if (info.Length() < 1 || !IsObjectOrFunction(info[0])) {
    return raise(Napi::TypeError::New(env, "RttSession: options object required"));
  }
  Napi::Object options = info[0].As<Napi::Object>();

  Napi::Value addr = OptionValue(options, "remoteAddr");
  if (!addr.IsString()) return raise(Napi::TypeError::New(env, "RttSession: remoteAddr required"));
  if (!ParseIpv4Literal(addr.As<Napi::String>().Utf8Value(), state.remoteAddr)) {
    return raise(Napi::TypeError::New(env, "RttSession: remoteAddr is not a valid IPv4 literal"));
  }

  // Numbers are taken as ToUint32 takes them; the port keeps its low 16 bits.
  Napi::Value port = OptionValue(options, "remotePort");
  state.remotePort = port.IsNumber() ? static_cast<std::uint16_t>(port.As<Napi::Number>().Uint32Value()) : 0;

  Napi::Value methodName = OptionValue(options, "method");
  state.method = methodName.IsString() ? MethodFromName(methodName.As<Napi::String>().Utf8Value()) : ProbeMethod::Auto;

  Napi::Value interval = OptionValue(options, "pollIntervalMs");
  const std::uint32_t pollIntervalMs = interval.IsNumber() ? interval.As<Napi::Number>().Uint32Value()
                                                           : kDefaultPollIntervalMs;
  state.pollIntervalMs = ClampPollIntervalMs(pollIntervalMs);

  Napi::Value timeout = OptionValue(options, "icmpTimeoutMs");
  const std::uint32_t icmpTimeoutMs = timeout.IsNumber() ? timeout.As<Napi::Number>().Uint32Value()
                                                         : kDefaultIcmpTimeoutMs;
  state.icmpTimeoutMs = ClampIcmpTimeoutMs(icmpTimeoutMs);

  if (state.method == ProbeMethod::Estats) {
    if (state.remotePort == 0) {
      return raise(Napi::TypeError::New(env, "RttSession: method='estats' requires remotePort"));
    }
  } else {
    HANDLE handle = IcmpCreateFile();
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      state.record.lastErrorCode.store(code, std::memory_order_relaxed);
      // Auto goes on without echo; Icmp has nothing else to measure with.
      if (state.method == ProbeMethod::Icmp) {
        return raise(Napi::Error::New(env, Win32ErrorMessage("RttSession: IcmpCreateFile failed", code)));
      }
    } else {
      state.icmpHandle = handle;
    }
  }

  state.stopRequested.store(false);
  state.record.lastRttMs.store(-1, std::memory_order_relaxed);
  state.record.sampleSource.store(SampleSource::None, std::memory_order_relaxed);
  try {
    samplingThread = std::thread([shared = sampling] { shared->RunSampler(); });
  } catch (const std::system_error& error) {
    // No thread will use the handle, and no stop will find one to close.
    if (state.icmpHandle != nullptr) {
      IcmpCloseHandle(state.icmpHandle);
      state.icmpHandle = nullptr;
    }
    return raise(Napi::Error::New(
        env, std::string("RttSession: the sampling thread could not be started (") + error.what() + ")"));
  }
  runningIn = static_cast<SamplingThreads*>(info.Data());
  runningIn->Add(sampling.get());
}

RttSession::~RttSession() {
  // Collected while the environment lives: the thread is left to end on its
  // own, since waiting here would add up one echo wait per session collected.
  if (runningIn != nullptr && !runningIn->TornDown() && MarkStopped()) {
    runningIn->HandOver(std::move(samplingThread), sampling);
    runningIn = nullptr;
    return;
  }
  Stop();
}

bool RttSession::MarkStopped() {
  std::lock_guard<std::mutex> lock(stopMutex);
  if (stopped) return false;
  stopped = true;
  return true;
}

void RttSession::Stop() {
  if (!MarkStopped()) return;
  sampling->RequestStop();
  // A sleep ends at once, and on Linux an echo in flight; on Windows an echo
  // runs to its end (at most icmpTimeoutMs). The thread closes the handle as
  // it ends.
  if (samplingThread.joinable()) samplingThread.join();
  if (runningIn != nullptr) runningIn->Remove(sampling.get());
  runningIn = nullptr;
}

Napi::Value RttSession::Read(const Napi::CallbackInfo& info) {
  const std::int32_t rtt = sampling->record.lastRttMs.load(std::memory_order_relaxed);
  if (rtt == -1) return info.Env().Null();
  return Napi::Number::New(info.Env(), rtt);
}

Napi::Value RttSession::StopMember(const Napi::CallbackInfo& info) {
  Stop();
  return info.Env().Undefined();
}

Napi::Value RttSession::Attempts(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), sampling->record.Attempts());
}

Napi::Value RttSession::Successes(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), sampling->record.Successes());
}

Napi::Value RttSession::LastError(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), sampling->record.lastErrorCode.load(std::memory_order_relaxed));
}

Napi::Value RttSession::SourceMode(const Napi::CallbackInfo& info) {
  switch (sampling->record.sampleSource.load(std::memory_order_relaxed)) {
    case SampleSource::Icmp: return Napi::String::New(info.Env(), "icmp");
    case SampleSource::Estats: return Napi::String::New(info.Env(), "estats");
    case SampleSource::None: break;
  }
  return Napi::String::New(info.Env(), "none");
}

}  // namespace qhb
