// Binds the module's delay-loaded Node-API imports to the running host.
//
// The imports name the library "node.exe", but the functions live in
// whichever module of this process exports Node-API: the host executable,
// whatever its file is called, or libnode.dll where an application embeds
// Node.js. Loading "node.exe" by name would find another file, or nothing,
// so the delay-load helper asks this hook first and gets the module that is
// already in the process. Every other library takes the normal search.
#include "platform/platform.h"

#include <delayimp.h>
#include <string.h>

namespace {

FARPROC WINAPI NotifyHook(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) {
    return nullptr;
  }
  if (_stricmp(info->szDll, "node.exe") != 0) return nullptr;
  HMODULE host = GetModuleHandleW(L"libnode.dll");
  if (host == nullptr) host = GetModuleHandleW(nullptr);
  return reinterpret_cast<FARPROC>(host);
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
