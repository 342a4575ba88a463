// Windows: puts the six handles of a bridge into a child process that is
// already running, and tells it their values, so that no handle of the
// bridge is ever inheritable: a child started meanwhile from any thread of
// the process (Node starts every child with inheritance on) gets none.
//
// The values travel through a named pipe whose name only the child's
// environment holds (though any process can list the names of pipes). Its
// security descriptor lets only this process's user open it; one instance
// exists and remote clients are refused. A client whose process id is not
// the child's is turned away before anything is written and the pipe waits
// for the next one, so that a stranger can neither end the hand-over nor
// take the name over while the child lives. The values name handles of the
// child's own table, of no use to any other process, and each carries only
// the rights a peer uses. The C peer library reads them (qhb_handles_from_env,
// QHB_ENV_CHANNEL of qhb_peer.h): one line, the six values in decimal in the
// order mapping, async-inject, slot 0 packet-ready, slot 0 result-ready,
// slot 1 packet-ready, slot 1 result-ready, each followed by a space, the
// last by a newline.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace qhb::platform {

class HandOver {
 public:
  static constexpr int kHandleCount = 6;
  // What Serve returns when the child exited before it took its values.
  static constexpr DWORD kChildExited = ERROR_PROCESS_ABORTED;
  // The rights the peer's copies carry: it maps the section for reading and
  // writing and reads its size; it sets and waits on the events.
  static constexpr DWORD kSectionRights = FILE_MAP_READ | FILE_MAP_WRITE | SECTION_QUERY;
  static constexpr DWORD kEventRights = SYNCHRONIZE | EVENT_MODIFY_STATE;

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
  // waits until the child has read them and closed its end. Other clients
  // are turned away meanwhile. ERROR_SUCCESS, kChildExited, ERROR_CANCELLED
  // after Cancel(), or the code of the call that failed; on a failure no
  // handle is left in the child. The pipe stays until Release, whatever the
  // outcome, so that its name stays taken.
  DWORD Serve(DWORD pid);

  // Ends a Serve that waits; from any thread, also before Serve runs.
  void Cancel();

  // Closes the copies and the pipe; idempotent. Not while Serve runs.
  void Release();
  bool Released() const { return pipe == INVALID_HANDLE_VALUE; }

 private:
  // Waits for an overlapped operation on the pipe, for Cancel, or for the
  // child's exit (kChildExited).
  DWORD Complete(BOOL started, OVERLAPPED* overlapped, DWORD* transferred);
  // Waits for the next client; ERROR_SUCCESS once one is connected.
  DWORD Connect();
  DWORD HandInto();

  HANDLE copies[kHandleCount] = {};
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE cancelled = nullptr;  // manual reset
  HANDLE ioDone = nullptr;     // the pipe's overlapped operations
  HANDLE child = nullptr;      // while Serve runs
};

}  // namespace qhb::platform
