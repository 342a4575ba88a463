#include "platform/win/hand_over.h"

#include <string>
#include <vector>

namespace qhb::platform {

namespace {

// The pipe's security: a protected DACL with one entry, read and write for
// the user this process runs as. Nothing is inherited and nobody else
// (Everyone, the anonymous account) may open it.
class OwnUserOnly {
 public:
  DWORD Build() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user.resize(size);
    const BOOL got = size != 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
    const DWORD code = got ? ERROR_SUCCESS : GetLastError();
    CloseHandle(token);
    if (!got) return code == ERROR_SUCCESS ? ERROR_INVALID_DATA : code;
    const PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    const auto list = reinterpret_cast<ACL*>(acl.data());
    if (!InitializeAcl(list, static_cast<DWORD>(acl.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(list, ACL_REVISION, FILE_GENERIC_READ | FILE_GENERIC_WRITE, sid) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return GetLastError();
    }
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = FALSE;
    return ERROR_SUCCESS;
  }
  SECURITY_ATTRIBUTES* Attributes() { return &attributes; }

 private:
  // Held as DWORDs, which is the alignment both structures need.
  std::vector<DWORD> user;
  std::vector<DWORD> acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
};

}  // namespace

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
  cancelled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ioDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (cancelled == nullptr || ioDone == nullptr) return GetLastError();
  OwnUserOnly security;
  if (const DWORD code = security.Build()) return code;
  // Duplex only so that a read can tell when the child has closed its end.
  pipe = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 256, 256, 0,
                          security.Attributes());
  return pipe == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
}

void HandOver::Cancel() {
  if (cancelled != nullptr) SetEvent(cancelled);
}

DWORD HandOver::Complete(BOOL started, OVERLAPPED* overlapped, DWORD* transferred) {
  if (!started) {
    const DWORD code = GetLastError();
    if (code != ERROR_IO_PENDING) return code;
    // The operation first: when it ends as the child exits, it counts.
    const HANDLE waits[] = {ioDone, cancelled, child};
    const DWORD r = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
    if (r != WAIT_OBJECT_0) {
      CancelIo(pipe);
      GetOverlappedResult(pipe, overlapped, transferred, TRUE);
      // A cancel because the child has exited is that exit.
      return WaitForSingleObject(child, 0) == WAIT_OBJECT_0 ? kChildExited : ERROR_CANCELLED;
    }
  }
  return GetOverlappedResult(pipe, overlapped, transferred, TRUE) ? ERROR_SUCCESS : GetLastError();
}

DWORD HandOver::Connect() {
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = ioDone;
    DWORD unused = 0;
    ResetEvent(ioDone);
    const DWORD code = Complete(ConnectNamedPipe(pipe, &overlapped), &overlapped, &unused);
    if (code == ERROR_SUCCESS || code == ERROR_PIPE_CONNECTED) return ERROR_SUCCESS;
    // A client that came and went before the call: its end is gone, the
    // instance is free again once disconnected.
    if (code != ERROR_NO_DATA) return code;
    DisconnectNamedPipe(pipe);
  }
}

DWORD HandOver::HandInto() {
  HANDLE theirs[kHandleCount] = {};
  DWORD code = ERROR_SUCCESS;
  for (int i = 0; i < kHandleCount && code == ERROR_SUCCESS; ++i) {
    const DWORD rights = i == 0 ? kSectionRights : kEventRights;
    if (!DuplicateHandle(GetCurrentProcess(), copies[i], child, &theirs[i], rights, FALSE, 0)) code = GetLastError();
  }
  std::string line;
  for (int i = 0; i < kHandleCount; ++i) {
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
      if (handle != nullptr) DuplicateHandle(child, handle, nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
    }
  }
  return code;
}

DWORD HandOver::Serve(DWORD pid) {
  // Held open, the child's process id cannot name another process while
  // the clients are checked against it.
  child = OpenProcess(PROCESS_DUP_HANDLE | SYNCHRONIZE, FALSE, pid);
  if (child == nullptr) return GetLastError();
  DWORD code = ERROR_SUCCESS;
  for (;;) {
    code = Connect();
    if (code != ERROR_SUCCESS) break;
    ULONG client = 0;
    if (!GetNamedPipeClientProcessId(pipe, &client) || client != pid) {
      // Not the child, or a client gone already: turned away with nothing
      // written, and the next one waited for.
      DisconnectNamedPipe(pipe);
      continue;
    }
    code = HandInto();
    if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE) {
      // The child closed its end before the values reached it; it took
      // nothing and may come again.
      DisconnectNamedPipe(pipe);
      continue;
    }
    if (code != ERROR_SUCCESS) break;
    // Disconnecting now would drop what the child has not read yet: wait
    // until it closes its end (or exits), which ends this read. The values
    // are the child's from the write on.
    OVERLAPPED overlapped{};
    overlapped.hEvent = ioDone;
    char byte = 0;
    DWORD read = 0;
    ResetEvent(ioDone);
    code = Complete(ReadFile(pipe, &byte, 1, nullptr, &overlapped), &overlapped, &read);
    if (code == ERROR_BROKEN_PIPE || code == kChildExited) code = ERROR_SUCCESS;
    break;
  }
  DisconnectNamedPipe(pipe);
  CloseHandle(child);
  child = nullptr;
  return code;
}

}  // namespace qhb::platform
