// Whether the process is ending with every other thread already ended.
#include "platform/library/qhb_platform.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

volatile LONG processEnding = 0;

}  // namespace

// The C runtime calls this before it runs the library's exit handlers at
// DLL_PROCESS_DETACH. `reserved` is non-null when the detach comes from the
// process ending (ExitProcess, after every other thread was ended wherever
// it was, possibly holding a lock) rather than from FreeLibrary.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) InterlockedExchange(&processEnding, 1);
  return TRUE;
}

extern "C" QHB_PLATFORM_API int qhb_process_ending(void) { return InterlockedCompareExchange(&processEnding, 0, 0); }
#else
// exit() runs its handlers while every other thread still runs.
extern "C" QHB_PLATFORM_API int qhb_process_ending(void) { return 0; }
#endif
