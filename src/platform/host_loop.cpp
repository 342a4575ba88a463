#include "platform/host_loop.h"

#include "platform/platform.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace qhb::platform {

namespace {

// The module whose exports are the host's: the process's global symbols on
// Linux; on Windows the one the Node-API binding takes (libnode.dll where an
// application embeds Node.js, else the executable).
void* Lookup(const char* name) {
#ifdef _WIN32
  HMODULE host = GetModuleHandleW(L"libnode.dll");
  if (host == nullptr) host = GetModuleHandleW(nullptr);
  return host == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(host, name));
#else
  return dlsym(RTLD_DEFAULT, name);
#endif
}

template <typename Function>
bool Bind(Function* slot, const char* name) {
  *slot = reinterpret_cast<Function>(Lookup(name));
  return *slot != nullptr;
}

HostLoopApi Resolve(bool* complete) {
  HostLoopApi api{};
  bool all = Bind(&api.handleSize, "uv_handle_size") && Bind(&api.getData, "uv_handle_get_data") &&
             Bind(&api.setData, "uv_handle_set_data") && Bind(&api.close, "uv_close") &&
             Bind(&api.timerInit, "uv_timer_init") && Bind(&api.timerStart, "uv_timer_start") &&
             Bind(&api.timerStop, "uv_timer_stop");
#ifdef _WIN32
  all = all && Bind(&api.asyncInit, "uv_async_init") && Bind(&api.asyncSend, "uv_async_send");
#else
  all = all && Bind(&api.pollInit, "uv_poll_init") && Bind(&api.pollStart, "uv_poll_start") &&
        Bind(&api.pollStop, "uv_poll_stop");
#endif
  *complete = all;
  return api;
}

}  // namespace

const HostLoopApi* BindHostLoop() {
  static bool complete = false;
  static const HostLoopApi api = Resolve(&complete);
  return complete ? &api : nullptr;
}

}  // namespace qhb::platform
