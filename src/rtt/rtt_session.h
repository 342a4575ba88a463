// RttSession: round-trip-time probe toward one IPv4 endpoint.
#pragma once

#include "addon/napi.h"

namespace qhb {

class RttSession : public Napi::ObjectWrap<RttSession> {
 public:
  static Napi::Function DefineClass(Napi::Env env);

  explicit RttSession(const Napi::CallbackInfo& info);

 private:
  Napi::Value Read(const Napi::CallbackInfo& info);
  Napi::Value Stop(const Napi::CallbackInfo& info);
  Napi::Value Attempts(const Napi::CallbackInfo& info);
  Napi::Value Successes(const Napi::CallbackInfo& info);
  Napi::Value LastError(const Napi::CallbackInfo& info);
  Napi::Value SourceMode(const Napi::CallbackInfo& info);
};

}  // namespace qhb
