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
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "napi/napi.h"

namespace qhb {

// "<what> (win32=<code>)", the code in unsigned decimal.
std::string Win32ErrorMessage(std::string_view what, std::uint32_t code);

// The Win32 call that just failed, as an Error with that message. Call it
// directly after the failing call: the last-error value is read before
// anything else.
Napi::Error Win32Error(Napi::Env env, const char* what);

// Win32Error, raised as a pending Error.
void ThrowWin32Error(Napi::Env env, const char* what);

// A raw Node-API call that node-addon-api has no wrapper for: a failure
// throws the error Node-API reports for it.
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
