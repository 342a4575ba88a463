#include "platform/host_loop.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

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

struct LoopWake {
  OnLoopWake onWake;
  void* context;
  LoopHandle* async;
  HANDLE waitList[3];  // the stop event, then the events
  DWORD waitCount;
  void (*onClosed)(void* context) = nullptr;
  std::mutex mutex{};
  std::thread thread{};
  std::atomic<bool> waitFailed{false};
};

namespace {

LoopWake* WakeOf(LoopHandle* handle) { return static_cast<LoopWake*>(BindHostLoop()->getData(handle)); }

void OnAsync(LoopHandle* handle) {
  LoopWake* wake = WakeOf(handle);
  wake->onWake(wake->context, wake->waitFailed);
}

void OnClosed(LoopHandle* handle) {
  LoopWake* wake = WakeOf(handle);
  std::free(handle);
  const auto onClosed = wake->onClosed;
  void* const context = wake->context;
  delete wake;
  onClosed(context);
}

// Runs on the wait thread: the loop cannot wait on an event here, so this
// thread does and wakes the loop, which looks at the slots itself.
void WaitLoop(LoopWake* wake) {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
  // The stop event, first in the list and never reset, wins every wait.
  for (;;) {
    const DWORD r = WaitForMultipleObjects(wake->waitCount, wake->waitList, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) break;
    if (r >= WAIT_OBJECT_0 + wake->waitCount) wake->waitFailed = true;
    BindHostLoop()->asyncSend(wake->async);
    if (wake->waitFailed) break;
  }
}

// Also the exit handler's call (see HotBridgeSession::StopWatcherAtExit).
void StopWaitThread(void* context) {
  auto* wake = static_cast<LoopWake*>(context);
  {
    std::lock_guard<std::mutex> lock(wake->mutex);
    if (!wake->thread.joinable()) return;
    SetEvent(wake->waitList[0]);
    wake->thread.join();
  }
  qhb_exit_leave(&StopWaitThread, wake);
}

}  // namespace

LoopWakeFailure OpenLoopWake(HostLoop* loop, const HANDLE* events, std::size_t count, HANDLE stop, OnLoopWake onWake,
                             void* context, LoopWake** wake, int* uvCode) {
  LoopHandle* async = NewLoopHandle(LoopHandleKind::Async);
  const DWORD waitCount = static_cast<DWORD>(1 + count);
  auto* opened = async == nullptr ? nullptr : new (std::nothrow) LoopWake{onWake, context, async, {stop}, waitCount};
  if (opened != nullptr) std::copy_n(events, count, opened->waitList + 1);
  if (opened == nullptr || (*uvCode = BindHostLoop()->asyncInit(loop, async, OnAsync)) != 0) {
    const LoopWakeFailure failure = opened == nullptr ? LoopWakeFailure::OutOfMemory : LoopWakeFailure::AsyncRefused;
    std::free(async);
    delete opened;
    return failure;
  }
  BindHostLoop()->setData(async, opened);
  *wake = opened;
  return LoopWakeFailure::None;
}

bool StartLoopWake(LoopWake* wake) {
  if (!qhb_exit_enter(&StopWaitThread, wake)) return false;
  try {
    wake->thread = std::thread(WaitLoop, wake);
  } catch (const std::system_error&) {
    qhb_exit_leave(&StopWaitThread, wake);
    return false;
  }
  return true;
}

void CloseLoopWake(LoopWake* wake, void (*onClosed)(void* context)) {
  StopWaitThread(wake);
  wake->onClosed = onClosed;
  BindHostLoop()->close(wake->async, OnClosed);
}

// The thread's wait took the signal already.
bool LoopWakeLeavesSignals() { return false; }

}  // namespace qhb::platform
