#include "platform/host_loop.h"

#include <dlfcn.h>

namespace qhb::platform {

// The host's exports are the process's global symbols.
void* HostLoopSymbol(const char* name) { return dlsym(RTLD_DEFAULT, name); }

// The loop waits on a descriptor.
bool BindLoopWake(HostLoopApi* api) {
  return BindHostLoopFunction(&api->pollInit, "uv_poll_init") &&
         BindHostLoopFunction(&api->pollStart, "uv_poll_start") && BindHostLoopFunction(&api->pollStop, "uv_poll_stop");
}

}  // namespace qhb::platform
