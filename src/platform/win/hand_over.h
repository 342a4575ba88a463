// Windows: puts the six handles of a bridge into a child process that is
// already running, and tells it their values, so that no handle of the
// bridge is ever inheritable: a child started meanwhile from any thread of
// the process (Node starts every child with inheritance on) gets none.
//
// The values travel through a named pipe whose unguessable name only the
// child's environment holds. One instance exists, remote clients are
// refused, and a client whose process id is not the child's is turned away
// before anything is written; the values name handles of the child's own
// table, of no use to any other process. The C peer library reads them
// (qhb_handles_from_env, QHB_ENV_CHANNEL of qhb_peer.h): one line, the six
// values in decimal in the order mapping, async-inject, slot 0 packet-ready,
// slot 0 result-ready, slot 1 packet-ready, slot 1 result-ready, each
// followed by a space, the last by a newline.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace qhb::platform {

class HandOver {
 public:
  static constexpr int kHandleCount = 6;

  HandOver() = default;
  ~HandOver();
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  // Takes copies of `handles` (so that the hand-over does not depend on
  // their owner keeping them open) and creates the pipe `name`. On the
  // JavaScript thread, before the child starts. ERROR_SUCCESS or the code.
  DWORD Open(const wchar_t* name, const HANDLE (&handles)[kHandleCount]);

  // Runs on the hand-over thread: waits until process `pid` connects,
  // duplicates the six copies into it and writes their values there, then
  // waits until the child has read them and closed its end. ERROR_SUCCESS,
  // ERROR_CANCELLED after Cancel(), or the code of the call that failed; on
  // a failure no handle is left in the child.
  DWORD Serve(DWORD pid);

  // Ends a Serve that waits; from any thread, also before Serve runs.
  void Cancel();

  // Closes the copies and the pipe; idempotent. Not while Serve runs.
  void Release();
  bool Released() const { return pipe == INVALID_HANDLE_VALUE; }

 private:
  // Waits for an overlapped operation on the pipe, or for Cancel.
  DWORD Complete(BOOL started, OVERLAPPED* overlapped, DWORD* transferred);
  DWORD HandInto(HANDLE process);

  HANDLE copies[kHandleCount] = {};
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE cancelled = nullptr;  // manual reset
  HANDLE ioDone = nullptr;     // the pipe's overlapped operations
};

}  // namespace qhb::platform
