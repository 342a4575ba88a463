#include "platform/host_loop.h"

#include "platform/platform.h"
#include "platform/win/node_api_binding.h"

namespace qhb::platform {

// The module the Node-API imports are bound to. Its reference is kept for
// the process: the host's module outlives every module it loads.
void* HostLoopSymbol(const char* name) {
  static const HMODULE host = TakeHostModule();
  return host == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(host, name));
}

// Another thread wakes the loop.
bool BindLoopWake(HostLoopApi* api) {
  return BindHostLoopFunction(&api->asyncInit, "uv_async_init") &&
         BindHostLoopFunction(&api->asyncSend, "uv_async_send");
}

}  // namespace qhb::platform
