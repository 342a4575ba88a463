// Whether the process is ending (see platform.h).
#include "platform/platform.h"

#include <atomic>

namespace {

std::atomic<bool> processEnding{false};

}  // namespace

// The C runtime calls this before it runs the module's exit handlers and
// static destructors at DLL_PROCESS_DETACH. `reserved` is non-null when the
// detach comes from the process ending (ExitProcess, after every other
// thread was ended) rather than from FreeLibrary.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) processEnding.store(true);
  return TRUE;
}

namespace qhb::platform {

bool OtherThreadsEndedByExit() { return processEnding.load(); }

}  // namespace qhb::platform
