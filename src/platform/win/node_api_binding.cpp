// Binds the module's delay-loaded Node-API imports to the running host.
//
// The imports name the library "node.exe", but the functions live in the
// host: the executable, whatever its file is called, or libnode.dll where an
// application embeds Node.js. Loading "node.exe" by name would find another
// file, or nothing, so the delay-load helper asks this hook first and gets a
// module already in the process: the one named libnode.dll if there is one,
// else the main executable. No other module is tried; a host whose Node-API
// lives in a module of another name is not served. Every other library takes
// the normal search.
#include "platform/win/node_api_binding.h"

#include <delayimp.h>
#include <string.h>

namespace qhb::platform {

HMODULE TakeHostModule() {
  HMODULE host = nullptr;
  if (!GetModuleHandleExW(0, L"libnode.dll", &host)) GetModuleHandleExW(0, nullptr, &host);
  return host;
}

}  // namespace qhb::platform

namespace {

FARPROC WINAPI NotifyHook(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) {
    return nullptr;
  }
  if (_stricmp(info->szDll, "node.exe") != 0) return nullptr;
  // The helper takes the answer as a module loaded for it, with a reference
  // of its own: when two threads bind at once it frees the loser's answer.
  // So each answer carries a reference taken here, which is the helper's to
  // keep or drop, and never the embedder's.
  return reinterpret_cast<FARPROC>(qhb::platform::TakeHostModule());
}

}  // namespace

// The delay-load helper consults this hook before each step; a null answer
// lets it go on as usual. The toolchains' delayimp.h declare it differently
// (MSVC's as const, MinGW-w64's not), so the definition takes the type and
// the C linkage of the header's own declaration.
decltype(__pfnDliNotifyHook2) __pfnDliNotifyHook2 = NotifyHook;

#ifdef __MINGW32__
// GNU ld gathers the delay-import descriptors from the .text$2 sections of
// the delay-import libraries and adds no empty descriptor after them. This
// one, in the section sorted next, ends the table for readers of the image
// (scripts/pe-imports.js records the table in the image's data directory).
// Its alignment is the descriptors' own, so that no gap opens between them.
__attribute__((section(".text$3"), used, aligned(16))) extern const unsigned char qhbDelayImportTableEnd[32] = {};
#endif
