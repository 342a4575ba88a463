/*
 * Builds the JavaScript errors of the native code and checks some values coming from JavaScript.
 * Errors made with an ErrorKind pass through AttachCode, which adds properties only after
 * EnableErrorCodes has run, so the same paths serve modules with and without codes. Most makers
 * return a Napi::Error for the caller to throw; ErrorValue uses raw Node-API calls and returns
 * null on failure instead. ThrowIfFailed and ThrowUnlessPlatformLibraryFits throw plain errors
 * that never get a kind's code.
 */
#include "napi/errors.h"

#include <atomic>

#include "platform/library_check.h"
#include "platform/platform.h"

namespace qhb {

namespace {

// Stored by every environment's init of the extras module, with the same
// value, possibly at once from several threads.
std::atomic<bool> codesEnabled{false};

const char* CodeOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidArgument: return "ERR_QHB_INVALID_ARG";
    case ErrorKind::kInvalidState: return "ERR_QHB_INVALID_STATE";
    case ErrorKind::kSystem: return "ERR_QHB_SYSTEM_ERROR";
    case ErrorKind::kPacketTooLong: return "ERR_QHB_PACKET_TOO_LONG";
    case ErrorKind::kUnsupportedHost: return "ERR_QHB_UNSUPPORTED_HOST";
  }
  // Reached only by a value outside the enumerators, so the result is never null.
  return "ERR_QHB_SYSTEM_ERROR";
}

}  // namespace

void EnableErrorCodes() { codesEnabled.store(true, std::memory_order_relaxed); }

void AttachCode(napi_env env, napi_value error, ErrorKind kind, const SystemCode* number) {
  // Relaxed order is enough because the flag publishes no other data.
  if (!codesEnabled.load(std::memory_order_relaxed) || error == nullptr) return;
  napi_value value = nullptr;
  if (napi_create_string_utf8(env, CodeOf(kind), NAPI_AUTO_LENGTH, &value) == napi_ok) {
    napi_set_named_property(env, error, "code", value);
  }
  // Independent of the step above: the number is still tried when the code string could not be
  // made.
  if (number != nullptr && napi_create_int64(env, number->value, &value) == napi_ok) {
    napi_set_named_property(env, error, number->name, value);
  }
}

napi_value ErrorValue(napi_env env, ErrorKind kind, const std::string& message, const SystemCode* number) {
  napi_value text = nullptr;
  napi_value error = nullptr;
  if (napi_create_string_utf8(env, message.c_str(), message.size(), &text) != napi_ok) return nullptr;
  // The code argument stays null so that AttachCode alone decides whether the error has a code.
  if (napi_create_error(env, nullptr, text, &error) != napi_ok) return nullptr;
  AttachCode(env, error, kind, number);
  return error;
}

Napi::TypeError ArgTypeError(Napi::Env env, const std::string& message) {
  return Coded(Napi::TypeError::New(env, message), ErrorKind::kInvalidArgument);
}

Napi::RangeError ArgRangeError(Napi::Env env, const std::string& message) {
  return Coded(Napi::RangeError::New(env, message), ErrorKind::kInvalidArgument);
}

Napi::Error StateError(Napi::Env env, const std::string& message) {
  return Coded(Napi::Error::New(env, message), ErrorKind::kInvalidState);
}

Napi::Error SystemError(Napi::Env env, const std::string& message) {
  return Coded(Napi::Error::New(env, message), ErrorKind::kSystem);
}

Napi::Error SystemError(Napi::Env env, std::string_view what, SystemCode code) {
  // The number is in the message whether or not codes are on; only the properties depend on the
  // setting.
  Napi::Error error = Napi::Error::New(env, SystemErrorMessage(what, code));
  AttachCode(env, error.Value(), ErrorKind::kSystem, &code);
  return error;
}

Napi::Error SystemError(Napi::Env env, const SystemFailure& failure) {
  return SystemError(env, failure.what, failure.code);
}

std::string SystemErrorMessage(std::string_view what, SystemCode code) {
  std::string message(what);
  message += " (";
  message += code.name;
  message += '=';
  message += std::to_string(code.value);
  message += ')';
  return message;
}

std::string Win32ErrorMessage(std::string_view what, std::uint32_t code) {
  // The unsigned code widens to 64 bits and stays positive: 0x80070005 reads "win32=2147942405".
  return SystemErrorMessage(what, {"win32", code});
}

Napi::Error Win32Error(Napi::Env env, const char* what) {
  // Building the message allocates and calls into Node-API, either of which may overwrite the last
  // error.
  const DWORD code = GetLastError();
  return SystemError(env, what, {"win32", code});
}

void ThrowWin32Error(Napi::Env env, const char* what) { Win32Error(env, what).ThrowAsJavaScriptException(); }

void ThrowIfFailed(Napi::Env env, napi_status status) {
  // The error is built from the environment's last Node-API result, so no other Node-API call may
  // come between the failing one and this.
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
  // As does not convert, so the type has to be checked before it.
  if (value.Type() != napi_bigint) throw ArgTypeError(value.Env(), std::string(key) + " must be a bigint");
  bool lossless = false;
  const std::uint64_t handle = value.As<Napi::BigInt>().Uint64Value(&lossless);
  // Negative values and those of 2^64 or more lose information, so -1n fails on lossless; 0n
  // converts exactly and needs its own test.
  if (!lossless || handle == 0) {
    throw ArgTypeError(value.Env(), std::string(key) + " must be a positive 64-bit handle");
  }
  return handle;
}

bool IsObjectOrFunction(Napi::Value value) {
  const napi_valuetype type = value.Type();
  // Node-API reports null as napi_null, so null fails here, while arrays pass as objects.
  return type == napi_object || type == napi_function;
}

}  // namespace qhb
