/*
 * Looks up the host's loop functions once, keeps the table for the process, and allocates handles
 * at the size the host reports.
 */
#include "platform/host_loop.h"

#include <cstdlib>

namespace qhb::platform {

namespace {

HostLoopApi Resolve(bool* complete) {
  // Binding stops at the first missing name, leaving later slots null, so a partial table must not
  // be used.
  HostLoopApi api{};
  *complete = BindHostLoopFunction(&api.handleSize, "uv_handle_size") &&
              BindHostLoopFunction(&api.getData, "uv_handle_get_data") &&
              BindHostLoopFunction(&api.setData, "uv_handle_set_data") &&
              BindHostLoopFunction(&api.close, "uv_close") && BindHostLoopFunction(&api.timerInit, "uv_timer_init") &&
              BindHostLoopFunction(&api.timerStart, "uv_timer_start") && BindLoopWake(&api);
  return api;
}

}  // namespace

const HostLoopApi* BindHostLoop() {
  // Declared before api, whose one-time initializer writes it.
  static bool complete = false;
  static const HostLoopApi api = Resolve(&complete);
  return complete ? &api : nullptr;
}

LoopHandle* NewLoopHandle(LoopHandleKind kind) {
  // BindHostLoop must already have returned non-null, as its result is used unchecked.
  const std::size_t size = BindHostLoop()->handleSize(static_cast<int>(kind));
  return size == 0 ? nullptr : static_cast<LoopHandle*>(std::calloc(1, size));
}

}  // namespace qhb::platform
