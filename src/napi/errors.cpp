#include "napi/errors.h"

#include "platform/library_check.h"
#include "platform/platform.h"

namespace qhb {

std::string Win32ErrorMessage(std::string_view what, std::uint32_t code) {
  std::string message(what);
  message += " (win32=";
  message += std::to_string(code);
  message += ')';
  return message;
}

Napi::Error Win32Error(Napi::Env env, const char* what) {
  const DWORD code = GetLastError();
  return Napi::Error::New(env, Win32ErrorMessage(what, code));
}

void ThrowWin32Error(Napi::Env env, const char* what) { Win32Error(env, what).ThrowAsJavaScriptException(); }

void ThrowIfFailed(Napi::Env env, napi_status status) {
  if (status != napi_ok) throw Napi::Error::New(env);
}

void ThrowUnlessPlatformLibraryFits(Napi::Env env) {
  const std::string mismatch = platform::PlatformLibraryMismatch();
  if (mismatch.empty()) return;
  throw Napi::Error::New(env, "quorvelle-hot-bridge: " + mismatch +
                                  ": two copies of the package that do not fit together are loaded in this process; "
                                  "dedupe them (npm dedupe) or align their versions so that one copy is loaded");
}

std::uint64_t HandleFromBigInt(Napi::Value value, const char* key) {
  if (value.Type() != napi_bigint) {
    throw Napi::TypeError::New(value.Env(), std::string(key) + " must be a bigint");
  }
  bool lossless = false;
  const std::uint64_t handle = value.As<Napi::BigInt>().Uint64Value(&lossless);
  if (!lossless || handle == 0) {
    throw Napi::TypeError::New(value.Env(), std::string(key) + " must be a positive 64-bit handle");
  }
  return handle;
}

bool IsObjectOrFunction(Napi::Value value) {
  const napi_valuetype type = value.Type();
  return type == napi_object || type == napi_function;
}

}  // namespace qhb
