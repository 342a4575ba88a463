/*
 * Gives one child process its own copies of a fixed set of handles, through a named pipe. Open
 * copies the handles and creates the pipe, Serve waits for a client with the expected process id,
 * and HandInto duplicates the handles into it and writes their values as a line of text. Every
 * pipe operation is overlapped and finished in Complete, which also watches the cancelled event,
 * so Cancel from another thread can end a pending one. Open has to succeed before Serve.
 */
#include "platform/win/hand_over.h"

#include <cstdio>
#include <string>

namespace qhb::platform {

HandOver::~HandOver() { Release(); }

// Each member goes back to its empty value, so a second call closes nothing twice. What a failed
// Open had already made is closed here too.
void HandOver::Release() {
  for (HANDLE& copy : copies) {
    if (copy != nullptr) CloseHandle(copy);
    copy = nullptr;
  }
  if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  pipe = INVALID_HANDLE_VALUE;
  if (cancelled != nullptr) CloseHandle(cancelled);
  cancelled = nullptr;
  if (ioDone != nullptr) CloseHandle(ioDone);
  ioDone = nullptr;
}

DWORD HandOver::Open(const wchar_t* name, const HANDLE (&handles)[kHandleCount]) {
  const HANDLE self = GetCurrentProcess();
  for (int i = 0; i < kHandleCount; ++i) {
    // Not inheritable, like everything here.
    if (!DuplicateHandle(self, handles[i], self, &copies[i], 0, FALSE, DUPLICATE_SAME_ACCESS)) return GetLastError();
  }
  // Manual-reset and not reset here, so one Cancel also ends operations that pend later.
  cancelled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ioDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (cancelled == nullptr || ioDone == nullptr) return GetLastError();
  // Duplex only so that a read can tell when the child has closed its end.
  pipe = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 256, 256, 0,
                          nullptr);
  return pipe == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
}

void HandOver::Cancel() {
  if (cancelled != nullptr) SetEvent(cancelled);
}

DWORD HandOver::Complete(BOOL started, OVERLAPPED* overlapped, DWORD* transferred) {
  if (!started) {
    // The caller started the operation in its argument list; the code is read before another call
    // can replace it.
    const DWORD code = GetLastError();
    if (code != ERROR_IO_PENDING) return code;
    const HANDLE waits[] = {ioDone, cancelled};
    // With both events set the lower index wins, so a finished operation counts as finished
    // despite a Cancel.
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CancelIo(pipe);
      // Waits until the operation has really ended: until then the system may still use the
      // caller's OVERLAPPED and buffer.
      GetOverlappedResult(pipe, overlapped, transferred, TRUE);
      return ERROR_CANCELLED;
    }
  }
  return GetOverlappedResult(pipe, overlapped, transferred, TRUE) ? ERROR_SUCCESS : GetLastError();
}

DWORD HandOver::HandInto(HANDLE process) {
  HANDLE theirs[kHandleCount] = {};
  DWORD code = ERROR_SUCCESS;
  for (int i = 0; i < kHandleCount && code == ERROR_SUCCESS; ++i) {
    if (!DuplicateHandle(GetCurrentProcess(), copies[i], process, &theirs[i], 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      code = GetLastError();
    }
  }
  std::string line;
  for (int i = 0; i < kHandleCount; ++i) {
    // The number is valid only in the child: its handle 0x1A4 is sent as 420.
    line += std::to_string(reinterpret_cast<std::uintptr_t>(theirs[i]));
    line += i + 1 < kHandleCount ? ' ' : '\n';
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = ioDone;
  DWORD written = 0;
  if (code == ERROR_SUCCESS) {
    ResetEvent(ioDone);
    code = Complete(WriteFile(pipe, line.data(), static_cast<DWORD>(line.size()), nullptr, &overlapped), &overlapped,
                    &written);
    if (code == ERROR_SUCCESS && written != line.size()) code = ERROR_WRITE_FAULT;
  }
  if (code != ERROR_SUCCESS) {
    // What reached the child is closed there again: it gets all six or none.
    for (HANDLE handle : theirs) {
      if (handle != nullptr) DuplicateHandle(process, handle, nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
    }
  }
  return code;
}

DWORD HandOver::Serve(DWORD pid) {
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = ioDone;
    DWORD unused = 0;
    ResetEvent(ioDone);
    DWORD code = Complete(ConnectNamedPipe(pipe, &overlapped), &overlapped, &unused);
    if (code == ERROR_PIPE_CONNECTED) code = ERROR_SUCCESS;  // it connected before the call
    if (code != ERROR_SUCCESS) return code;
    ULONG client = 0;
    if (!GetNamedPipeClientProcessId(pipe, &client)) return GetLastError();
    if (client != pid) {
      // Not the child: turned away with nothing written, and waited for again.
      DisconnectNamedPipe(pipe);
      continue;
    }
    const HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
    if (process == nullptr) return GetLastError();
    code = HandInto(process);
    CloseHandle(process);
    if (code != ERROR_SUCCESS) return code;
    // Disconnecting now would drop what the child has not read yet: wait
    // until it closes its end, which ends this read.
    char byte = 0;
    DWORD read = 0;
    ResetEvent(ioDone);
    code = Complete(ReadFile(pipe, &byte, 1, nullptr, &overlapped), &overlapped, &read);
    // A byte from the child ends the wait just as a closed pipe does. A Cancel here returns
    // ERROR_CANCELLED although the handles were already handed over.
    return code == ERROR_BROKEN_PIPE || code == ERROR_SUCCESS ? ERROR_SUCCESS : code;
  }
}

}  // namespace qhb::platform
