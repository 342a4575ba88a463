// The host's event loop (libuv), reached only through functions the host
// exports, looked up by name when first needed. No libuv header is compiled
// in: a handle is memory of the size uv_handle_size gives, its data pointer
// is read and written through the accessor functions, and the few constants
// used (handle types, the readable flag) are those libuv 1.x keeps fixed.
// See docs/platform.md.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qhb::platform {

struct HostLoop;    // uv_loop_t
struct LoopHandle;  // uv_handle_t, and each kind of handle

// libuv's uv_handle_type values for the kinds used here.
enum class LoopHandleKind : int { Async = 1, Poll = 8, Timer = 13 };
constexpr int kLoopReadable = 1;  // UV_READABLE

struct HostLoopApi {
  std::size_t (*handleSize)(int kind);
  void* (*getData)(const LoopHandle* handle);
  void (*setData)(LoopHandle* handle, void* data);
  void (*close)(LoopHandle* handle, void (*onClosed)(LoopHandle*));
  int (*timerInit)(HostLoop* loop, LoopHandle* timer);
  int (*timerStart)(LoopHandle* timer, void (*onTimer)(LoopHandle*), std::uint64_t timeoutMs, std::uint64_t repeatMs);
  int (*timerStop)(LoopHandle* timer);
  // Linux: the loop waits on a descriptor.
  int (*pollInit)(HostLoop* loop, LoopHandle* poll, int fd);
  int (*pollStart)(LoopHandle* poll, int events, void (*onPoll)(LoopHandle*, int status, int events));
  int (*pollStop)(LoopHandle* poll);
  // Windows: another thread wakes the loop.
  int (*asyncInit)(HostLoop* loop, LoopHandle* async, void (*onAsync)(LoopHandle*));
  int (*asyncSend)(LoopHandle* async);
};

// The host's functions, or null when it lacks any of those this platform
// needs (the answer is looked up once per process).
const HostLoopApi* BindHostLoop();

// Each platform's own part (posix/host_loop.cpp, win/host_loop.cpp).
// The host's export `name`, or null.
void* HostLoopSymbol(const char* name);
// Binds the functions by which this platform's loop is woken (a poll
// handle, or an async handle); false when the host lacks one.
bool BindLoopWake(HostLoopApi* api);

template <typename Function>
bool BindHostLoopFunction(Function* slot, const char* name) {
  *slot = reinterpret_cast<Function>(HostLoopSymbol(name));
  return *slot != nullptr;
}

}  // namespace qhb::platform
