#include "platform/host_loop.h"

#include <dlfcn.h>

#include <cstdlib>
#include <new>

namespace qhb::platform {

// The host's exports are the process's global symbols.
void* HostLoopSymbol(const char* name) { return dlsym(RTLD_DEFAULT, name); }

// The loop waits on a descriptor.
bool BindLoopWake(HostLoopApi* api) {
  return BindHostLoopFunction(&api->pollInit, "uv_poll_init") && BindHostLoopFunction(&api->pollStart, "uv_poll_start");
}

// The events' own descriptors are never handed to the loop (event_set.h).
struct LoopWake {
  OnLoopWake onWake;
  void* context;
  int eventSet;
  LoopHandle* poll;
  void (*onClosed)(void* context) = nullptr;
};

namespace {

LoopWake* WakeOf(LoopHandle* handle) { return static_cast<LoopWake*>(BindHostLoop()->getData(handle)); }

void OnPoll(LoopHandle* handle, int status, int) {
  LoopWake* wake = WakeOf(handle);
  wake->onWake(wake->context, status < 0);
}

void OnClosed(LoopHandle* handle) {
  LoopWake* wake = WakeOf(handle);
  std::free(handle);
  CloseEventSet(wake->eventSet);
  const auto onClosed = wake->onClosed;
  void* const context = wake->context;
  delete wake;
  onClosed(context);
}

}  // namespace

LoopWakeFailure OpenLoopWake(HostLoop* loop, const HANDLE* events, std::size_t count, HANDLE, OnLoopWake onWake,
                             void* context, LoopWake** wake, int* uvCode) {
  const HostLoopApi* api = BindHostLoop();
  const int eventSet = OpenEventSet(events, count);
  if (eventSet < 0) return LoopWakeFailure::EventsUnwatchable;
  LoopHandle* poll = NewLoopHandle(LoopHandleKind::Poll);
  auto* opened = poll == nullptr ? nullptr : new (std::nothrow) LoopWake{onWake, context, eventSet, poll};
  if (opened == nullptr || (*uvCode = api->pollInit(loop, poll, eventSet)) != 0) {
    const LoopWakeFailure failure = opened == nullptr ? LoopWakeFailure::OutOfMemory : LoopWakeFailure::PollRefused;
    std::free(poll);
    CloseEventSet(eventSet);
    delete opened;
    return failure;
  }
  api->setData(poll, opened);
  *wake = opened;
  *uvCode = api->pollStart(poll, kLoopReadable, OnPoll);
  return *uvCode == 0 ? LoopWakeFailure::None : LoopWakeFailure::PollRefused;
}

// The loop polls the set as soon as it is started.
bool StartLoopWake(LoopWake*) { return true; }

void CloseLoopWake(LoopWake* wake, void (*onClosed)(void* context)) {
  wake->onClosed = onClosed;
  BindHostLoop()->close(wake->poll, OnClosed);
}

bool LoopWakeLeavesSignals() { return true; }

}  // namespace qhb::platform
