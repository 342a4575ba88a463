// The error conventions of both modules and the test kit, and argument
// conversions.
//
// Errors are raised two ways. Thrown: a Napi::Error (or TypeError, RangeError)
// is thrown as a C++ exception and node-addon-api's guard around every
// callback turns it into the pending JavaScript exception. Pending: the error
// is thrown into JavaScript at once and the native code returns normally, so
// the JavaScript call throws on return; ThrowWin32Error raises this way,
// for the members of HotBridgeSession and those the waiter shares with it
// (BridgeResources), which the main add-on raises so. The rest
// of the extras module and the test kit throw.
//
// Codes: each error is made by kind (ErrorKind), and in the extras module it
// carries the kind's `code` (and a failed system call's number, under the
// name its message gives it). The add-on's errors carry neither, since its
// surface is fixed: codes are off unless a module's init turns them on, and
// each module holds its own copy of this library, so the setting is the
// module's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "napi/napi.h"

namespace qhb {

// One `code` each, the same in lib/errors.js.
enum class ErrorKind {
  kInvalidArgument,  // ERR_QHB_INVALID_ARG: an argument, option or value read is not what the call takes
  kInvalidState,     // ERR_QHB_INVALID_STATE: closed, closing, already done, or busy
  kSystem,           // ERR_QHB_SYSTEM_ERROR: a system call failed, or a thread or memory was refused
  kPacketTooLong,    // ERR_QHB_PACKET_TOO_LONG: a length beyond the area of its slot
  kUnsupportedHost,  // ERR_QHB_UNSUPPORTED_HOST: the host refuses what the call needs
};

// The extras module's init turns codes on, before anything else.
void EnableErrorCodes();

// The number a failed system call reported, under the name its message
// shows it with: "win32" (a Win32 error code; on Linux as the platform layer
// maps errno), "errno" (the C peer library on Linux) or "uv" (libuv).
struct SystemCode {
  const char* name;
  std::int64_t value;
};

// A failure found on one thread and raised on the JavaScript thread.
struct SystemFailure {
  std::string what;
  SystemCode code{"win32", 0};
};

// `error` with the kind's code, and `number`'s value under its name, when
// codes are on. Never throws: a property that cannot be set is left out.
void AttachCode(napi_env env, napi_value error, ErrorKind kind, const SystemCode* number = nullptr);

// An Error of that kind, made without throwing anything (a finalizer's or a
// teardown's rejection); nullptr when Node-API refuses.
napi_value ErrorValue(napi_env env, ErrorKind kind, const std::string& message, const SystemCode* number = nullptr);

// `error`, given its kind's code.
template <typename E>
E Coded(E error, ErrorKind kind) {
  AttachCode(error.Env(), error.Value(), kind);
  return error;
}

// The common pairs of class and kind.
Napi::TypeError ArgTypeError(Napi::Env env, const std::string& message);
Napi::RangeError ArgRangeError(Napi::Env env, const std::string& message);
Napi::Error StateError(Napi::Env env, const std::string& message);
// A thread or memory refused: no number.
Napi::Error SystemError(Napi::Env env, const std::string& message);
// "<what> (<name>=<value>)", with the number.
Napi::Error SystemError(Napi::Env env, std::string_view what, SystemCode code);
Napi::Error SystemError(Napi::Env env, const SystemFailure& failure);

// "<what> (<name>=<value>)", the value in decimal.
std::string SystemErrorMessage(std::string_view what, SystemCode code);

// "<what> (win32=<code>)", the code in unsigned decimal.
std::string Win32ErrorMessage(std::string_view what, std::uint32_t code);

// The Win32 call that just failed, as a system Error with that message. Call
// it directly after the failing call: the last-error value is read before
// anything else.
Napi::Error Win32Error(Napi::Env env, const char* what);

// Win32Error, raised as a pending Error.
void ThrowWin32Error(Napi::Env env, const char* what);

// A raw Node-API call that node-addon-api has no wrapper for: a failure
// throws the error Node-API reports for it (or the exception pending), as
// Node-API makes it.
void ThrowIfFailed(Napi::Env env, napi_status status);

// Reads a handle value found under options key `key`: a BigInt that is
// non-zero and fits in 64 unsigned bits. Throws TypeError otherwise.
std::uint64_t HandleFromBigInt(Napi::Value value, const char* key);

// What each module does first when it starts: throws an Error of one line
// unless the platform library it was bound to is the one it was built for
// and the process's only one (another copy of the package, of another
// version, loaded first).
void ThrowUnlessPlatformLibraryFits(Napi::Env env);

// Objects and functions both pass where the add-on wants an object.
bool IsObjectOrFunction(Napi::Value value);

}  // namespace qhb
