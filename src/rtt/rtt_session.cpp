#include "rtt/rtt_session.h"

namespace qhb {

Napi::Function RttSession::DefineClass(Napi::Env env) {
  return ObjectWrap::DefineClass(env, "RttSession",
                                 {
                                     InstanceMethod<&RttSession::Read>("read", napi_default),
                                     InstanceMethod<&RttSession::Stop>("stop", napi_default),
                                     InstanceMethod<&RttSession::Attempts>("attempts", napi_default),
                                     InstanceMethod<&RttSession::Successes>("successes", napi_default),
                                     InstanceMethod<&RttSession::LastError>("lastError", napi_default),
                                     InstanceMethod<&RttSession::SourceMode>("sourceMode", napi_default),
                                 });
}

// The probe is not built yet: no instance can be made, so the members below
// are never reached.
RttSession::RttSession(const Napi::CallbackInfo& info) : ObjectWrap(info) {
  throw Napi::Error::New(info.Env(), "RttSession is not available yet");
}

Napi::Value RttSession::Read(const Napi::CallbackInfo& info) { return info.Env().Null(); }
Napi::Value RttSession::Stop(const Napi::CallbackInfo& info) { return info.Env().Undefined(); }
Napi::Value RttSession::Attempts(const Napi::CallbackInfo& info) { return Napi::Number::New(info.Env(), 0); }
Napi::Value RttSession::Successes(const Napi::CallbackInfo& info) { return Napi::Number::New(info.Env(), 0); }
Napi::Value RttSession::LastError(const Napi::CallbackInfo& info) { return Napi::Number::New(info.Env(), 0); }
Napi::Value RttSession::SourceMode(const Napi::CallbackInfo& info) { return Napi::String::New(info.Env(), "none"); }

}  // namespace qhb
