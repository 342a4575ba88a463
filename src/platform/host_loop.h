// The host's event loop (libuv), reached only through functions the host
// exports, looked up by name when first needed. No libuv header is compiled
// in: a handle is memory of the size uv_handle_size gives, its data pointer
// is read and written through the accessor functions, and the few constants
// used (handle types, the readable flag) are those libuv 1.x keeps fixed.
// See docs/platform.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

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
  // Linux: the loop waits on a descriptor.
  int (*pollInit)(HostLoop* loop, LoopHandle* poll, int fd);
  int (*pollStart)(LoopHandle* poll, int events, void (*onPoll)(LoopHandle*, int status, int events));
  // Windows: another thread wakes the loop.
  int (*asyncInit)(HostLoop* loop, LoopHandle* async, void (*onAsync)(LoopHandle*));
  int (*asyncSend)(LoopHandle* async);
};

// The host's functions, or null when it lacks any of those this platform
// needs (the answer is looked up once per process).
const HostLoopApi* BindHostLoop();

// Zeroed memory for a handle of `kind`, of the size the host's libuv gives;
// null when memory ran out. Freed with std::free once closed.
LoopHandle* NewLoopHandle(LoopHandleKind kind);

// Each platform's own part (posix/host_loop.cpp, win/host_loop.cpp).
// The host's export `name`, or null.
void* HostLoopSymbol(const char* name);
// Binds the functions by which this platform's loop is woken (a poll
// handle, or an async handle); false when the host lacks one.
bool BindLoopWake(HostLoopApi* api);

// Wakes a loop when one of a few events is set, calling onWake(context,
// failed) from the loop (`failed`: the wait under it failed; no wake-up
// follows). Linux: a poll handle over an epoll set of the events
// (posix/event_set.h), which leaves each signal to the code woken. Windows,
// whose loop cannot wait on an event: a thread (above normal priority) whose
// wait takes the signal and wakes the loop through an async handle; the exit
// handler stops it before exit() destroys static objects.
struct LoopWake;
using OnLoopWake = void (*)(void* context, bool failed);
// EventsUnwatchable: the last error says why; the refusals: *uvCode.
enum class LoopWakeFailure { None, EventsUnwatchable, OutOfMemory, AsyncRefused, PollRefused };

// Opens a wake on `loop` over `count` (at most two) events, once BindHostLoop
// has succeeded; the thread's wait also ends when `stop` is set. *wake is
// set once its handle is in the loop, even if a later step fails; from then
// on only CloseLoopWake ends it.
LoopWakeFailure OpenLoopWake(HostLoop* loop, const HANDLE* events, std::size_t count, HANDLE stop, OnLoopWake onWake,
                             void* context, LoopWake** wake, int* uvCode);
// Begins waking; false when the thread cannot start (the process is exiting,
// or no thread is to be had).
bool StartLoopWake(LoopWake* wake);
// Stops the wake (no wait goes on) and closes it: onClosed(context) runs on
// the loop once the loop has let go of it.
void CloseLoopWake(LoopWake* wake, void (*onClosed)(void* context));
// True when the code woken must take each signal it serves itself.
bool LoopWakeLeavesSignals();

template <typename Function>
bool BindHostLoopFunction(Function* slot, const char* name) {
  *slot = reinterpret_cast<Function>(HostLoopSymbol(name));
  return *slot != nullptr;
}

}  // namespace qhb::platform
