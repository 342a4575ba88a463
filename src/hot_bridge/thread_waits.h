// What the classes whose members block their calling thread share (the
// waiter's waitSlot, the JavaScript peer's waits): how such a wait learns
// that its environment or the process is ending, the arguments it takes, and
// the copy members that hosts refusing external buffers use instead.
#pragma once

#include <atomic>
#include <cstdint>

#include "napi/napi.h"

namespace qhb {

// How often a long wait looks up from its events to see whether its
// environment is stopping (worker.terminate(), process.exit()).
constexpr std::uint32_t kStopCheckMs = 20;

// What an exit handler calls to end a blocked wait at once; a wait that
// looks up every kStopCheckMs may do nothing.
class ExitWakeable {
 public:
  virtual void WakeForExit() const = 0;

 protected:
  ~ExitWakeable() = default;
};

// Registers one blocking wait with the platform library's exit handler:
// exit() destroys static objects while other threads go on, so the handler
// wakes every registered wait and waits until each has left. entered() is
// false once the process is exiting, and the wait must not block then.
class BlockedWait {
 public:
  explicit BlockedWait(const ExitWakeable* waiter);
  ~BlockedWait();
  BlockedWait(const BlockedWait&) = delete;
  BlockedWait& operator=(const BlockedWait&) = delete;

  bool entered() const { return entered_; }
  // True once the exit handler has asked this wait to end: a wait that looks
  // up every kStopCheckMs leaves then.
  bool exitRequested() const { return exitRequested_; }

 private:
  static void WakeAtExit(void* context);

  const ExitWakeable* waiter_;
  std::atomic<bool> exitRequested_{false};
  bool entered_;
};

// True once the host has begun to stop this environment (worker.terminate(),
// or process.exit() stopping every worker before the process ends).
bool EnvironmentStopping(const Napi::CallbackInfo& info);

// Whole milliseconds; a negative value, Infinity, or one that does not fit
// below INFINITE waits without end, as Win32's -1 does.
std::uint32_t TimeoutMsArg(Napi::Value value);

// Whether spinning may pay: only where the process may run on more than one
// CPU, so that the other side can run meanwhile (SpinMayPay). Read once per
// process.
bool MayRunOnSeveralCpus();
void CpuRelax();

// readRegion/writeRegion(offset, view): copies between the `size` bytes at
// `region` and a TypedArray, DataView or Buffer. A null `region` throws
// Error `closedMessage`.
void CopyRegion(const Napi::CallbackInfo& info, bool intoRegion, void* region, std::uint64_t size,
                const char* closedMessage);

}  // namespace qhb
