/* qhb_peer.c: the peer library of the hot bridge (see qhb_peer.h). */
#if !defined(_WIN32) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE /* memfd_create */
#endif

#include "qhb_peer.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <wchar.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#endif

#if defined(_MSC_VER)
#define QHB_THREAD_LOCAL __declspec(thread)
#else
#define QHB_THREAD_LOCAL __thread
#endif

/* Each thread keeps its own last failure. Success, QHB_TIMEOUT and QHB_BAD_ARGUMENT leave these
   two untouched, so read them only after a result that records one, such as QHB_ERROR or a
   refusal. */
static QHB_THREAD_LOCAL unsigned long last_error;
static QHB_THREAD_LOCAL const char* last_error_text = "";

/* Call this straight after the failing system call, since any call in between may replace errno or
   GetLastError(). Only the pointer `what` is kept, so it must outlive the call, as a string
   literal does. */
static int fail(const char* what) {
#ifdef _WIN32
  last_error = GetLastError();
#else
  last_error = (unsigned long)errno;
#endif
  last_error_text = what;
  return QHB_ERROR;
}

/* A value refused by the checks: `name` is its QHB_ENV_* name. */
static int refuse(int result, const char* name) {
  /* Zero marks a refusal: there is no system error code to look up, and the text names the
     offending value instead. */
  last_error = 0;
  last_error_text = name;
  return result;
}

unsigned long qhb_last_error(void) { return last_error; }
const char* qhb_last_error_text(void) { return last_error_text; }

const char* qhb_result_text(int result) {
  switch (result) {
    case QHB_OK: return "done";
    case QHB_TIMEOUT: return "timed out";
    case QHB_HOST_GONE: return "the host process has ended";
    case QHB_BAD_ARGUMENT: return "bad argument";
    case QHB_ERROR: return "a system call failed";
    case QHB_NOT_A_MAPPING: return "the mapping value is not a shared-memory object open for reading and writing";
    case QHB_MAPPING_TOO_SMALL: return "the mapping is smaller than its mapping size";
    case QHB_MAPPING_UNSEALED: return "the mapping is not sealed against shrinking and cannot be sealed";
    case QHB_NOT_AN_EVENT: return "an event value is not an event";
    case QHB_NO_CHANNEL: return "the handles could not be read from the host's channel";
    default: return "unknown result";
  }
}

/* The six handle values in one order, with their QHB_ENV_* names. */
#define QHB_HANDLE_COUNT 6
static const char* const handle_names[QHB_HANDLE_COUNT] = {QHB_ENV_MAPPING,
                                                           QHB_ENV_ASYNC_INJECT,
                                                           QHB_ENV_SLOT0_PACKET_READY,
                                                           QHB_ENV_SLOT0_RESULT_READY,
                                                           QHB_ENV_SLOT1_PACKET_READY,
                                                           QHB_ENV_SLOT1_RESULT_READY};

static void handle_values(const qhb_peer_handles* h, uint64_t values[QHB_HANDLE_COUNT]) {
  values[0] = h->mapping;
  values[1] = h->async_inject;
  values[2] = h->packet_ready[0];
  values[3] = h->result_ready[0];
  values[4] = h->packet_ready[1];
  values[5] = h->result_ready[1];
}

/* Whether values[i] appeared before i: one handle given for several. */
static int seen_before(const uint64_t* values, size_t i) {
  /* The first holder of a value gets 0 and later ones get 1: with 5 6 7 8 9 8, index 3 is new and
     index 5 is a repeat. Taking flags twice for one handle would save the already changed flags as
     the original ones. */
  size_t j;
  for (j = 0; j < i; ++j) {
    if (values[j] == values[i]) return 1;
  }
  return 0;
}

/* ---- the few system operations, per platform ---- */

#ifdef _WIN32
static HANDLE as_handle(uint64_t value) { return (HANDLE)(uintptr_t)value; }

/* What the kernel says an object is, through ntdll's NtQueryObject and
 * NtQuerySection, found at run time so that a peer links nothing more. */
typedef LONG(WINAPI* query_object_fn)(HANDLE, int, void*, ULONG, ULONG*);
typedef LONG(WINAPI* query_section_fn)(HANDLE, int, void*, SIZE_T, SIZE_T*);

/* Copied, not cast: C has no conversion between unrelated function types. */
static void ntdll_function(const char* name, void* out, size_t size) {
  /* ntdll is already loaded in a Windows process, so no library is loaded or released here. When
     the function is absent the caller's pointer becomes NULL, which callers test before use. */
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  FARPROC found = ntdll == NULL ? NULL : GetProcAddress(ntdll, name);
  if (found == NULL) {
    memset(out, 0, size);
  } else {
    memcpy(out, &found, size);
  }
}

/* 1 when `value` is a handle of an object of the type named `type`
 * ("Section", "Event"), 0 when it is not or is no handle at all, -1 when
 * the system cannot tell. */
static int object_is(uint64_t value, const wchar_t* type) {
  /* The type information begins with the type's name. */
  struct type_name {
    USHORT length; /* bytes */
    USHORT maximum_length;
    const wchar_t* buffer;
  };
  /* The system writes the name's characters into the same buffer, behind the structure that points
     at them, so the union leaves room for both and `align` keeps it aligned for a pointer. */
  union {
    struct type_name name;
    unsigned char bytes[1024];
    void* align;
  } info;
  query_object_fn query;
  ULONG length = 0;
  size_t n = wcslen(type);
  ntdll_function("NtQueryObject", &query, sizeof query);
  if (query == NULL) return -1;
  if (query(as_handle(value), 2 /* ObjectTypeInformation */, &info, (ULONG)sizeof info, &length) < 0) return 0;
  /* The lengths must agree before the bytes are compared, so a type name that merely begins with
     `type` does not match. "Event" is 5 characters, hence 10 bytes here. */
  return info.name.length == n * sizeof(wchar_t) && memcmp(info.name.buffer, type, n * sizeof(wchar_t)) == 0;
}

static int sys_check_mapping(uint64_t value, uint64_t size) {
  struct {
    void* base;
    ULONG attributes;
    LARGE_INTEGER size;
  } basic;
  query_section_fn query;
  ntdll_function("NtQuerySection", &query, sizeof query);
  /* Only a definite 0 refuses the value. The -1 of a system that cannot tell passes, and mapping
     the view later gives the final answer. */
  if (object_is(value, L"Section") == 0) return QHB_NOT_A_MAPPING;
  /* A section never shrinks; where its size cannot be read, MapViewOfFile
     still refuses a view larger than the section. */
  if (query != NULL && query(as_handle(value), 0 /* SectionBasicInformation */, &basic, sizeof basic, NULL) >= 0 &&
      (uint64_t)basic.size.QuadPart < size) {
    return QHB_MAPPING_TOO_SMALL;
  }
  return QHB_OK;
}

static int sys_seal_mapping(uint64_t value, uint64_t size) {
  (void)value;
  (void)size;
  return QHB_OK;
}

/* As with the mapping, an undecided -1 counts as an event; only a definite mismatch is refused. */
static int sys_check_event(uint64_t value) { return object_is(value, L"Event") == 0 ? QHB_NOT_AN_EVENT : QHB_OK; }

typedef struct saved_flags {
  DWORD inherit;
} saved_flags;

static int sys_take_flags(uint64_t value, int is_event, saved_flags* saved) {
  (void)is_event;
  /* All the handle's flags are saved, not just the inherit bit; sys_restore_flags masks out the
     one bit it puts back. */
  if (!GetHandleInformation(as_handle(value), &saved->inherit)) return fail("GetHandleInformation");
  return SetHandleInformation(as_handle(value), HANDLE_FLAG_INHERIT, 0) ? QHB_OK : fail("SetHandleInformation");
}

static void sys_restore_flags(uint64_t value, const saved_flags* saved) {
  SetHandleInformation(as_handle(value), HANDLE_FLAG_INHERIT, saved->inherit & HANDLE_FLAG_INHERIT);
}

static int sys_map(qhb_peer* peer) {
  /* Read and write, all a host hands over (FILE_MAP_WRITE maps both). */
  peer->view = (uint8_t*)MapViewOfFile(as_handle(peer->handles.mapping), FILE_MAP_WRITE, 0, 0,
                                       (SIZE_T)peer->handles.mapping_size);
  return peer->view != NULL ? QHB_OK : fail("MapViewOfFile");
}

static void sys_unmap(qhb_peer* peer) { UnmapViewOfFile(peer->view); }

static int sys_set_event(uint64_t value) { return SetEvent(as_handle(value)) ? QHB_OK : fail("SetEvent"); }

/* The event first: a signal set before the host ended still counts. */
static int sys_wait_event(uint64_t value, uint64_t host, uint32_t timeout_ms) {
  const HANDLE handles[2] = {as_handle(value), as_handle(host)};
  const DWORD r = WaitForMultipleObjects(host != 0 ? 2 : 1, handles, FALSE,
                                         timeout_ms == UINT32_MAX ? INFINITE : timeout_ms);
  if (r == WAIT_OBJECT_0) return QHB_OK;
  if (r == WAIT_OBJECT_0 + 1) return QHB_HOST_GONE;
  if (r == WAIT_TIMEOUT) return QHB_TIMEOUT;
  return fail("WaitForMultipleObjects");
}

/* A handle that is signalled once the host process has ended; 0 when the
   process cannot be opened (then nothing is watched). */
static uint64_t sys_watch_host(uint64_t pid, uint64_t mapping) {
  HANDLE process = pid == 0 || pid > 0xFFFFFFFFu ? NULL : OpenProcess(SYNCHRONIZE, FALSE, (DWORD)pid);
  (void)mapping;
  return process == NULL ? 0 : (uint64_t)(uintptr_t)process;
}

static void sys_close(uint64_t value) { CloseHandle(as_handle(value)); }

static uint64_t monotonic_ms(void) { return (uint64_t)GetTickCount64(); }

/* SetEvent and the waits never depend on the host: no guard. */
static void guard_hold(void) {}
static void guard_release(void) {}
static void guard_forget(uint64_t value) { (void)value; }

static int sys_create_mapping(uint64_t size, uint64_t* out) {
  /* With no file behind it the section lives in the paging file. The size goes in as two 32-bit
     halves: 0x100000010 becomes high 1 and low 0x10. */
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, (DWORD)(size >> 32), (DWORD)size,
                                      NULL);
  if (section == NULL) return fail("CreateFileMappingW");
  *out = (uint64_t)(uintptr_t)section;
  return QHB_OK;
}

static int sys_create_event(uint64_t* out) {
  /* Auto-reset and initially unset: the first wait blocks until someone sets the event, and that
     wait consumes the signal. */
  HANDLE event = CreateEventW(NULL, FALSE, FALSE, NULL);
  if (event == NULL) return fail("CreateEventW");
  *out = (uint64_t)(uintptr_t)event;
  return QHB_OK;
}
#else
/* A value beyond the int range becomes -1, which system calls reject. A bare cast could cut it
   down to some other open descriptor: 4294967299 is 2^32 + 3 and would turn into 3. */
static int as_fd(uint64_t value) { return value > 0x7fffffffu ? -1 : (int)value; }

static int sys_check_mapping(uint64_t value, uint64_t size) {
  const int fd = as_fd(value);
  struct stat st;
  int flags, seals;
  /* A memfd reports itself as a regular file, so this turns away pipes, sockets and eventfds. An
     ordinary disk file gets past it and is stopped by the seal query below. */
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return QHB_NOT_A_MAPPING;
  flags = fcntl(fd, F_GETFL);
  /* The view is mapped shared for reading and writing, which needs a descriptor opened for both. */
  if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) return QHB_NOT_A_MAPPING;
  /* A file the host could shrink under the view would turn an access into
     SIGBUS: it must be sealed against shrinking, or still take the seal. */
  seals = fcntl(fd, F_GET_SEALS);
  /* A file with F_SEAL_SEAL but no F_SEAL_SHRINK is refused, because no further seal can be added.
     With both it passes, and with neither it passes here and sys_seal_mapping adds the missing
     one. */
  if (seals < 0 || (!(seals & F_SEAL_SHRINK) && (seals & F_SEAL_SEAL))) return QHB_MAPPING_UNSEALED;
  /* This is an early answer only: an unsealed file can still change size after it, so
     sys_seal_mapping measures again once the seal is on. */
  if ((uint64_t)st.st_size < size) return QHB_MAPPING_TOO_SMALL;
  return QHB_OK;
}

static int sys_seal_mapping(uint64_t value, uint64_t size) {
  const int fd = as_fd(value);
  struct stat st;
  const int seals = fcntl(fd, F_GET_SEALS);
  /* A file already sealed against shrinking is left alone. Seals cannot be removed, so one added
     here stays on the file even when a later step of qhb_peer_open fails. */
  if (seals < 0 || (!(seals & F_SEAL_SHRINK) && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0)) {
    return QHB_MAPPING_UNSEALED;
  }
  /* Sealed now: the size read from here on can only grow. */
  if (fstat(fd, &st) != 0) return fail("fstat");
  return (uint64_t)st.st_size < size ? QHB_MAPPING_TOO_SMALL : QHB_OK;
}

/* An eventfd is an anonymous inode, which it shares with timerfds,
   signalfds and epoll descriptors; only its link name tells them apart. */
static int sys_check_event(uint64_t value) {
  const int fd = as_fd(value);
  struct stat st;
  char path[40];
  char link[64];
  ssize_t n;
  /* Anonymous inodes carry no file type bits in st_mode, so this drops regular files, pipes and
     sockets before the link is read. */
  if (fd < 0 || fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != 0) return QHB_NOT_AN_EVENT;
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  /* readlink does not terminate its result, so one byte is held back for the terminator. A longer
     target is cut at 63 characters and then fails the comparison. */
  n = readlink(path, link, sizeof link - 1);
  if (n < 0) return QHB_NOT_AN_EVENT;
  link[n] = '\0';
  return strcmp(link, "anon_inode:[eventfd]") == 0 ? QHB_OK : QHB_NOT_AN_EVENT;
}

typedef struct saved_flags {
  /* These flags belong to this process's descriptor alone, whereas the status flags below belong
     to the open file description and are seen by every process sharing it. */
  int descriptor; /* F_GETFD */
  int status;     /* F_GETFL */
} saved_flags;

/* Close-on-exec for every handle; non-blocking for the events, whose waits
   take signals with non-blocking reads. */
static int sys_take_flags(uint64_t value, int is_event, saved_flags* saved) {
  const int fd = as_fd(value);
  saved->descriptor = fcntl(fd, F_GETFD);
  saved->status = fcntl(fd, F_GETFL);
  if (saved->descriptor < 0 || saved->status < 0) return fail("fcntl(F_GETFD, F_GETFL)");
  if (fcntl(fd, F_SETFD, saved->descriptor | FD_CLOEXEC) != 0) return fail("fcntl(F_SETFD)");
  if (is_event && fcntl(fd, F_SETFL, saved->status | O_NONBLOCK) != 0) {
    /* The caller's rollback covers only handles whose flags were taken completely, so a half-done
       one must be undone here. errno is kept aside because the undoing fcntl may overwrite it
       before fail reads it. */
    const int code = errno;
    fcntl(fd, F_SETFD, saved->descriptor);
    errno = code;
    return fail("fcntl(F_SETFL)");
  }
  return QHB_OK;
}

static void sys_restore_flags(uint64_t value, const saved_flags* saved) {
  const int fd = as_fd(value);
  /* For the mapping this writes back the status flags it already had, since only events were made
     non-blocking. */
  fcntl(fd, F_SETFL, saved->status);
  fcntl(fd, F_SETFD, saved->descriptor);
}

static int sys_map(qhb_peer* peer) {
  /* MAP_SHARED is what lets the host see this side's writes and the reverse; a private mapping
     would keep them in this process. */
  void* view = mmap(NULL, (size_t)peer->handles.mapping_size, PROT_READ | PROT_WRITE, MAP_SHARED,
                    as_fd(peer->handles.mapping), 0);
  /* mmap reports failure as MAP_FAILED, not NULL. The view is stored only on success, because the
     rest of the library takes a NULL view to mean not open. */
  if (view == MAP_FAILED) return fail("mmap");
  peer->view = (uint8_t*)view;
  return QHB_OK;
}

static void sys_unmap(qhb_peer* peer) { munmap(peer->view, (size_t)peer->handles.mapping_size); }

/* ---- setting and taking an event, whatever the host does ----
 *
 * O_NONBLOCK belongs to the open file description, which the host shares and
 * may clear at any moment, and which a peer cannot reopen as its own (an
 * eventfd has no path). So no call here relies on it:
 *
 * - Taking a signal: poll, then preadv2 with RWF_NOWAIT, which never waits
 *   (Linux 5.12 and later honour it for an eventfd). EAGAIN there means the
 *   host took the signal first, and the wait polls again.
 * - Setting an event: one write of 1. It waits only while the counter is at
 *   its ceiling, which an honest host never leaves it at, so the write is not
 *   asked about beforehand; it runs in sight of the guard below, which ends
 *   such a wait by taking the count (the write then completes, and the event
 *   is set, as a full counter already meant).
 *
 * The guard is one thread per process, started with the first open peer. It
 * blocks every signal and looks, every 10 ms while a peer is open (and sleeps
 * on a condition variable while none is), at the calls in flight: each thread
 * stores the descriptor and a sequence number into a word of its own before
 * the write and 0 after it, which costs no system call. A write it finds in
 * flight at two looks, on a counter poll says has no room, is rescued through
 * a copy of the descriptor checked to be an eventfd, so a number closed and
 * reused meanwhile is never touched: its count is taken, and the write
 * completes. A descriptor found so is remembered, and later writes to it ask
 * poll for room first (a full counter is an event set already). A write thus
 * returns within about 20 ms of a host that holds the counter full, once per
 * descriptor; a host that fills it again within microseconds of every rescue
 * competes with the write for each room the guard makes, every 1 ms until
 * the write has returned.
 *
 * A build into the package's extras module (QHB_PEER_PLATFORM_EVENTS) uses
 * the platform library's calls instead, whose watchdog works the same way
 * for every module in the process.
 *
 * Where the guard cannot run (no thread, or more than QHB_GUARD_SLOTS
 * threads calling at once) a write first asks poll for room: one more system
 * call, and a window between the two in which a host that fills the counter
 * can still hold the write. Where the kernel refuses RWF_NOWAIT for eventfd
 * reads (before 5.12), a read after poll runs under the guard too, which
 * ends its wait by adding one, and the wait then polls again. */
#if defined(QHB_PEER_PLATFORM_EVENTS)
/* Given by the module this file is built into (src/hot_bridge/bridge_peer.cpp):
   0 or an errno value, as event_add_one and event_take below. */
int qhb_peer_platform_add_one(int fd);
int qhb_peer_platform_take(int fd);
void qhb_peer_platform_hold(void);
void qhb_peer_platform_release(void);

static int event_add_one(int fd) { return qhb_peer_platform_add_one(fd); }
static int event_take(int fd) { return qhb_peer_platform_take(fd); }
static void guard_hold(void) { qhb_peer_platform_hold(); }
static void guard_release(void) { qhb_peer_platform_release(); }
static void guard_forget(uint64_t value) { (void)value; }
#else
#define QHB_GUARD_SLOTS 64
#define QHB_GUARD_WRITE ((uint64_t)1 << 32)

/* Shared with the guard thread, through atomic accesses only. */
static uint64_t guard_calls[QHB_GUARD_SLOTS];
static uint64_t guard_rescued[QHB_GUARD_SLOTS];
static int guard_owned[QHB_GUARD_SLOTS];
static int guard_running;
/* Under guard_lock. */
static pthread_mutex_t guard_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t guard_wake = PTHREAD_COND_INITIALIZER;
static int guard_holders;
/* The calling thread's slot + 1, 0 while it has none. */
static QHB_THREAD_LOCAL int guard_slot_plus_one;
static QHB_THREAD_LOCAL uint64_t guard_sequence;
static pthread_key_t guard_key;
static pthread_once_t guard_key_once = PTHREAD_ONCE_INIT;
static int guard_key_made;
static pthread_once_t nowait_once = PTHREAD_ONCE_INIT;
static int nowait_reads;
/* Descriptors below QHB_GUARD_KNOWN whose write was found waiting on a full
   counter: later writes ask poll for room first, and a full counter is an
   event set already, told by one poll instead of a rescue. Forgotten when
   the peer that holds them closes. */
#define QHB_GUARD_KNOWN 1024
static unsigned char found_full[QHB_GUARD_KNOWN];

static void release_guard_slot(void* slot_plus_one) {
  const int slot = (int)(intptr_t)slot_plus_one - 1;
  __atomic_store_n(&guard_calls[slot], 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&guard_rescued[slot], 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&guard_owned[slot], 0, __ATOMIC_SEQ_CST);
}

static void make_guard_key(void) { guard_key_made = pthread_key_create(&guard_key, release_guard_slot) == 0; }

/* The calling thread's slot, given back when the thread ends; -1 for none. */
static int guard_slot(void) {
  int i;
  if (guard_slot_plus_one != 0) return guard_slot_plus_one - 1;
  pthread_once(&guard_key_once, make_guard_key);
  if (!guard_key_made) return -1;
  for (i = 0; i < QHB_GUARD_SLOTS; ++i) {
    int free_slot = 0;
    if (__atomic_compare_exchange_n(&guard_owned[i], &free_slot, 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      if (pthread_setspecific(guard_key, (void*)(intptr_t)(i + 1)) != 0) {
        __atomic_store_n(&guard_owned[i], 0, __ATOMIC_SEQ_CST);
        return -1;
      }
      guard_slot_plus_one = i + 1;
      return i;
    }
  }
  return -1;
}

static void probe_nowait(void) {
  /* A blocking eventfd of our own with an empty counter: a kernel that
     honours the flag refuses the read with EAGAIN. */
  const int fd = eventfd(0, EFD_CLOEXEC);
  uint64_t value = 0;
  struct iovec io;
  if (fd < 0) return;
  io.iov_base = &value;
  io.iov_len = sizeof value;
  nowait_reads = preadv2(fd, &io, 1, -1, RWF_NOWAIT) < 0 && errno == EAGAIN;
  close(fd);
}

/* Whether a call in that direction on fd would wait now. */
static int would_wait(int fd, int writing) {
  struct pollfd entry;
  entry.fd = fd;
  entry.events = POLLIN | POLLOUT;
  entry.revents = 0;
  if (poll(&entry, 1, 0) < 0 || (entry.revents & POLLNVAL)) return 0;
  return writing ? !(entry.revents & POLLOUT) : !(entry.revents & POLLIN);
}

/* Ends the wait of the call `word` in `slot`, if it waits on its counter;
   whether it did. */
static int rescue(int slot, uint64_t word) {
  const int fd = (int)(uint32_t)word;
  const int writing = (word & QHB_GUARD_WRITE) != 0;
  int copy, done = 0;
  if (!would_wait(fd, writing)) return 0;
  copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return 0;
  /* Still the same call after the copy was made: the copy is of the
     descriptor it waits in, not of a number reused since. */
  if (__atomic_load_n(&guard_calls[slot], __ATOMIC_SEQ_CST) == word && sys_check_event((uint64_t)copy) == QHB_OK &&
      would_wait(copy, writing)) {
    uint64_t value = 1;
    struct iovec io;
    io.iov_base = &value;
    io.iov_len = sizeof value;
    done = 1;
    __atomic_store_n(&guard_rescued[slot], word, __ATOMIC_SEQ_CST);
    if (writing && fd < QHB_GUARD_KNOWN) __atomic_store_n(&found_full[fd], 1, __ATOMIC_SEQ_CST);
    if (!writing) {
      /* An empty counter: one more cannot wait, unless the host fills it
         meanwhile, which ends the read by itself. */
      (void)!write(copy, &value, sizeof value);
    } else if (nowait_reads) {
      (void)preadv2(copy, &io, 1, -1, RWF_NOWAIT);
    } else {
      /* A full counter; should the host take it first, the write has
         completed already. */
      fcntl(copy, F_SETFL, fcntl(copy, F_GETFL) | O_NONBLOCK);
      (void)!read(copy, &value, sizeof value);
    }
  }
  close(copy);
  return done;
}

/* Every 10 ms; 1 ms after a rescue, whose call may have lost the room it
   made to the host and wait again. */
static void* guard_main(void* unused) {
  uint64_t seen[QHB_GUARD_SLOTS];
  int rescued = 0;
  (void)unused;
  memset(seen, 0, sizeof seen);
  pthread_mutex_lock(&guard_lock);
  for (;;) {
    struct timespec period;
    int i;
    while (guard_holders == 0) pthread_cond_wait(&guard_wake, &guard_lock);
    pthread_mutex_unlock(&guard_lock);
    period.tv_sec = 0;
    period.tv_nsec = (rescued ? 1 : 10) * 1000 * 1000;
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &period, &period) == EINTR) {
    }
    rescued = 0;
    for (i = 0; i < QHB_GUARD_SLOTS; ++i) {
      const uint64_t word = __atomic_load_n(&guard_calls[i], __ATOMIC_SEQ_CST);
      if (word != 0 && word == seen[i]) rescued |= rescue(i, word);
      seen[i] = word;
    }
    pthread_mutex_lock(&guard_lock);
  }
  return NULL;
}

/* A child made by fork() has no guard thread: its next open starts one. */
static void forget_guard_in_child(void) {
  pthread_mutex_init(&guard_lock, NULL);
  pthread_cond_init(&guard_wake, NULL);
  __atomic_store_n(&guard_running, 0, __ATOMIC_SEQ_CST);
}

/* Under guard_lock. */
static void start_guard(void) {
  static int fork_handled;
  sigset_t all, previous;
  pthread_attr_t attributes;
  pthread_t thread;
  int started;
  if (__atomic_load_n(&guard_running, __ATOMIC_SEQ_CST)) return;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  started = pthread_create(&thread, &attributes, guard_main, NULL) == 0;
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &previous, NULL);
  if (started && !fork_handled) fork_handled = pthread_atfork(NULL, NULL, forget_guard_in_child) == 0;
  __atomic_store_n(&guard_running, started, __ATOMIC_SEQ_CST);
}

static void guard_hold(void) {
  pthread_once(&nowait_once, probe_nowait);
  pthread_mutex_lock(&guard_lock);
  ++guard_holders;
  start_guard();
  pthread_cond_signal(&guard_wake);
  pthread_mutex_unlock(&guard_lock);
}

static void guard_forget(uint64_t value) {
  if (value < QHB_GUARD_KNOWN) __atomic_store_n(&found_full[value], 0, __ATOMIC_SEQ_CST);
}

static void guard_release(void) {
  pthread_mutex_lock(&guard_lock);
  if (guard_holders > 0) --guard_holders;
  pthread_mutex_unlock(&guard_lock);
}

/* One read or write of 8 bytes in sight of the guard; `rescued` when the
   guard ended its wait. -1 with errno ENOLCK when no guard watches. */
static ssize_t guarded(int fd, int writing, uint64_t* value, int* rescued) {
  const int slot = __atomic_load_n(&guard_running, __ATOMIC_SEQ_CST) ? guard_slot() : -1;
  uint64_t word;
  ssize_t n;
  int saved;
  if (slot < 0) {
    errno = ENOLCK;
    return -1;
  }
  guard_sequence = (guard_sequence + 1) & 0x7fffffffu;
  if (guard_sequence == 0) guard_sequence = 1;
  word = guard_sequence << 33 | (writing ? QHB_GUARD_WRITE : 0) | (uint32_t)fd;
  __atomic_store_n(&guard_calls[slot], word, __ATOMIC_SEQ_CST);
  do {
    n = writing ? write(fd, value, sizeof *value) : read(fd, value, sizeof *value);
  } while (n < 0 && errno == EINTR);
  saved = errno;
  __atomic_store_n(&guard_calls[slot], 0, __ATOMIC_SEQ_CST);
  *rescued = __atomic_load_n(&guard_rescued[slot], __ATOMIC_SEQ_CST) == word;
  errno = saved;
  return n;
}

/* 0 once the count is one more, or was at its ceiling (an event set
   already); else an errno value. */
static int event_add_one(int fd) {
  uint64_t one = 1;
  int rescued = 0;
  const int ask_first = fd >= 0 && fd < QHB_GUARD_KNOWN && __atomic_load_n(&found_full[fd], __ATOMIC_SEQ_CST);
  ssize_t n = ask_first ? -1 : guarded(fd, 1, &one, &rescued);
  if (ask_first || (n < 0 && errno == ENOLCK)) {
    struct pollfd entry;
    entry.fd = fd;
    entry.events = POLLOUT;
    entry.revents = 0;
    do {
      n = poll(&entry, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    if (n == 0) return 0;
    do {
      n = write(fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }
  if (n == (ssize_t)sizeof one) return 0;
  return errno == EAGAIN ? 0 : errno;
}

/* 0 once the whole count is taken; EAGAIN when there was none. */
static int event_take(int fd) {
  uint64_t count = 0;
  ssize_t n;
  int rescued = 0;
  if (nowait_reads) {
    struct iovec io;
    io.iov_base = &count;
    io.iov_len = sizeof count;
    do {
      n = preadv2(fd, &io, 1, -1, RWF_NOWAIT);
    } while (n < 0 && errno == EINTR);
    return n == (ssize_t)sizeof count ? 0 : errno;
  }
  n = guarded(fd, 0, &count, &rescued);
  if (n < 0 && errno == ENOLCK) {
    /* Neither way that keeps the bound: the flag, set again first. */
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    do {
      n = read(fd, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
  }
  if (n != (ssize_t)sizeof count) return errno;
  /* The one count came from the guard: there was nothing to take. */
  return rescued && count == 1 ? EAGAIN : 0;
}
#endif

static int sys_set_event(uint64_t value) {
  const int error = event_add_one(as_fd(value));
  if (error == 0) return QHB_OK;
  errno = error;
  return fail("write(eventfd)");
}

static uint64_t monotonic_ms(void) {
  struct timespec ts;
  /* The monotonic clock does not jump when the wall clock is set, so a time change cannot stretch
     or cut a wait. */
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* An auto-reset wait: poll, then take the signal without waiting, polling
 * again when the host's side took it first. */
static int sys_wait_event(uint64_t value, uint64_t host, uint32_t timeout_ms) {
  const int fd = as_fd(value);
  const uint64_t start = timeout_ms == UINT32_MAX || timeout_ms == 0 ? 0 : monotonic_ms();
  for (;;) {
    /* The host's pidfd beside the event, in the same poll. */
    struct pollfd entries[2];
    int timeout = -1;
    int ready, error;
    if (timeout_ms == 0) {
      timeout = 0;
    } else if (timeout_ms != UINT32_MAX) {
      const uint64_t elapsed = monotonic_ms() - start;
      timeout = elapsed >= timeout_ms ? 0 : (int)(timeout_ms - elapsed);
    }
    entries[0].fd = fd;
    entries[1].fd = as_fd(host);
    entries[0].events = entries[1].events = POLLIN;
    entries[0].revents = entries[1].revents = 0;
    ready = poll(entries, host != 0 ? 2 : 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail("poll");
    }
    if (ready == 0) return QHB_TIMEOUT;
    if (entries[0].revents & (POLLERR | POLLNVAL)) {
      errno = EBADF;
      return fail("poll");
    }
    /* The event first: a signal set before the host ended still counts. */
    if (entries[0].revents & POLLIN) {
      error = event_take(fd);
      if (error == 0) return QHB_OK;
      if (error != EAGAIN) {
        errno = error;
        return fail("read(eventfd)");
      }
    }
    if (host != 0 && entries[1].revents != 0) return QHB_HOST_GONE;
    if (timeout == 0) return QHB_TIMEOUT;
  }
}

/* Whether process `pid` holds a descriptor of the file `mapping` is open on. */
static int holds_mapping(pid_t pid, int mapping) {
  struct stat own, theirs;
  char path[64];
  int i;
  if (fstat(mapping, &own) != 0) return 0;
  /* The host keeps its descriptors low: a few hundred numbers will do. */
  for (i = 0; i < 1024; ++i) {
    snprintf(path, sizeof path, "/proc/%d/fd/%d", (int)pid, i);
    if (stat(path, &theirs) == 0 && theirs.st_dev == own.st_dev && theirs.st_ino == own.st_ino) return 1;
  }
  return 0;
}

/* A pidfd that polls readable once the host process has ended; 0 when none
 * can be had (no such process, a kernel before 5.3, a number that is not
 * the host's), and then nothing is watched. The number is checked once the
 * pidfd is held, so that a host that ended before and a number reused since
 * are never taken for each other: it names the host when it is this
 * process's parent (spawnPeer's case; an ended host would have left this
 * process to another parent), or else when that process holds the mapping
 * open (a wrapper that started this one stands between). */
static uint64_t sys_watch_host(uint64_t pid, uint64_t mapping) {
  int fd;
  if (pid == 0 || pid > 0x7fffffffu) return 0;
  fd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0);
  if (fd < 0) return 0;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (getppid() != (pid_t)pid && !holds_mapping((pid_t)pid, as_fd(mapping))) {
    close(fd);
    return 0;
  }
  return (uint64_t)fd;
}

static void sys_close(uint64_t value) { close(as_fd(value)); }

static int sys_create_mapping(uint64_t size, uint64_t* out) {
  /* Without MFD_ALLOW_SEALING the kernel would refuse the seal added below, and sys_check_mapping
     would reject the mapping too. */
  const int fd = memfd_create("qhb-mapping", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail("memfd_create");
  /* Sealed against shrinking: no holder can truncate it under a view. */
  if (ftruncate(fd, (off_t)size) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
    /* close may change errno, so the code of the failed step is held over it. */
    const int saved = errno;
    close(fd);
    errno = saved;
    return fail("ftruncate");
  }
  *out = (uint64_t)fd;
  return QHB_OK;
}

static int sys_create_event(uint64_t* out) {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail("eventfd");
  *out = (uint64_t)fd;
  return QHB_OK;
}
#endif

/* ---- handle values ---- */

/* Strict decimal from the `length` bytes at `text`: digits only, no sign,
   space or prefix, no leading zero (so "010" is refused rather than read as
   10 or 8), not 0, below 2^64. */
static int parse_decimal(const char* text, size_t length, uint64_t* out) {
  uint64_t value = 0;
  size_t i;
  if (text == NULL || length == 0 || text[0] < '1' || text[0] > '9') return QHB_BAD_ARGUMENT;
  for (i = 0; i < length; ++i) {
    const unsigned digit = (unsigned)(text[i] - '0');
    if (text[i] < '0' || text[i] > '9' || value > (UINT64_MAX - digit) / 10u) return QHB_BAD_ARGUMENT;
    value = value * 10u + digit;
  }
  *out = value;
  return QHB_OK;
}

static int parse_value(const char* text, uint64_t* out) {
  return text == NULL ? QHB_BAD_ARGUMENT : parse_decimal(text, strlen(text), out);
}

int qhb_parse_channel_line(const char* bytes, size_t length, uint64_t values[QHB_HANDLE_COUNT]) {
  uint64_t parsed[QHB_HANDLE_COUNT];
  size_t start = 0, end = 0, i;
  if (bytes == NULL || values == NULL) return QHB_NO_CHANNEL;
  for (i = 0; i < QHB_HANDLE_COUNT; ++i) {
    const char separator = i + 1 < QHB_HANDLE_COUNT ? ' ' : '\n';
    for (end = start; end < length && bytes[end] != separator; ++end) {
    }
    if (end == length || parse_decimal(bytes + start, end - start, &parsed[i]) != QHB_OK) return QHB_NO_CHANNEL;
    start = end + 1;
  }
  /* The newline ends the range: nothing may follow it. */
  if (start != length) return QHB_NO_CHANNEL;
  memcpy(values, parsed, sizeof parsed);
  return QHB_OK;
}

static int parse_pair(const char* text, uint64_t* first, uint64_t* second) {
  const char* comma = strchr(text, ',');
  if (comma == NULL || parse_decimal(text, (size_t)(comma - text), first) != QHB_OK) return QHB_BAD_ARGUMENT;
  return parse_value(comma + 1, second);
}

static int complete(const qhb_peer_handles* h) {
  unsigned i;
  if (h->mapping == 0 || h->mapping_size == 0 || h->async_inject == 0) return 0;
  for (i = 0; i < QHB_SLOT_COUNT; ++i) {
    if (h->packet_ready[i] == 0 || h->result_ready[i] == 0) return 0;
  }
  return 1;
}

#ifdef _WIN32
/* How long a peer waits, in all, for the channel while another client has
 * it: the host turns a stranger away at once, so only a host that has
 * stopped serving keeps it busy this long. */
#define QHB_CHANNEL_BUSY_MS 30000u

/* Opens the host's channel: as a client the host may identify but never
 * impersonate, and only when the pipe's server is the host (QHB_ENV_HOST_PID),
 * so that a process that took the name over cannot answer. */
static HANDLE open_channel(const char* name) {
  const ULONGLONG until = GetTickCount64() + QHB_CHANNEL_BUSY_MS;
  uint64_t host = 0;
  ULONG server = 0;
  HANDLE pipe;
  for (;;) {
    ULONGLONG now;
    pipe = CreateFileA(name, GENERIC_READ, 0, NULL, OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                       NULL);
    if (pipe != INVALID_HANDLE_VALUE) break;
    now = GetTickCount64();
    if (GetLastError() != ERROR_PIPE_BUSY || now >= until || !WaitNamedPipeA(name, (DWORD)(until - now))) {
      fail("CreateFileA(" QHB_ENV_CHANNEL ")");
      return INVALID_HANDLE_VALUE;
    }
  }
  if (!GetNamedPipeServerProcessId(pipe, &server)) {
    fail("GetNamedPipeServerProcessId(" QHB_ENV_CHANNEL ")");
    CloseHandle(pipe);
    return INVALID_HANDLE_VALUE;
  }
  if (parse_value(getenv(QHB_ENV_HOST_PID), &host) != QHB_OK || server != host) {
    CloseHandle(pipe);
    refuse(0, QHB_ENV_HOST_PID);
    return INVALID_HANDLE_VALUE;
  }
  return pipe;
}

/* The host's spawnPeer puts the handles into this process after it has
 * started, so their values cannot be in its environment: the host hands
 * them over through a pipe, named in the environment, that serves this
 * process alone (qhb_parse_channel_line reads its one line). It is read
 * once; later calls get the same values. */
static int read_channel(const char* name, uint64_t values[QHB_HANDLE_COUNT]) {
  static uint64_t read_values[QHB_HANDLE_COUNT];
  static int have_values;
  /* The longest line and one byte more, which a longer line would fill. */
  char text[QHB_HANDLE_COUNT * 21 + 1];
  DWORD total = 0, got = 0;
  HANDLE pipe;
  if (!have_values) {
    pipe = open_channel(name);
    if (pipe == INVALID_HANDLE_VALUE) return QHB_NO_CHANNEL;
    while (total < sizeof text && ReadFile(pipe, text + total, (DWORD)(sizeof text - total), &got, NULL) && got > 0) {
      total += got;
      if (memchr(text, '\n', total) != NULL) break;
    }
    CloseHandle(pipe);
    if (qhb_parse_channel_line(text, total, read_values) != QHB_OK) return refuse(QHB_NO_CHANNEL, QHB_ENV_CHANNEL);
    have_values = 1;
  }
  memcpy(values, read_values, sizeof read_values);
  return QHB_OK;
}

static int handles_from_channel(const char* channel, qhb_peer_handles* out) {
  qhb_peer_handles h;
  uint64_t values[QHB_HANDLE_COUNT];
  int r;
  memset(&h, 0, sizeof h);
  if (parse_value(getenv(QHB_ENV_MAPPING_SIZE), &h.mapping_size) != QHB_OK) return QHB_BAD_ARGUMENT;
  r = read_channel(channel, values);
  if (r != QHB_OK) return r;
  h.mapping = values[0];
  h.async_inject = values[1];
  h.packet_ready[0] = values[2];
  h.result_ready[0] = values[3];
  h.packet_ready[1] = values[4];
  h.result_ready[1] = values[5];
  *out = h;
  return QHB_OK;
}
#endif

/* The host's process id, when the environment gives one (0: none). */
static uint64_t host_pid_from_env(void) {
  uint64_t pid = 0;
  return parse_value(getenv(QHB_ENV_HOST_PID), &pid) == QHB_OK ? pid : 0;
}

int qhb_handles_from_env(qhb_peer_handles* out) {
  qhb_peer_handles h;
#ifdef _WIN32
  const char* channel = getenv(QHB_ENV_CHANNEL);
  if (out != NULL && channel != NULL) {
    const int r = handles_from_channel(channel, out);
    if (r == QHB_OK) out->host_pid = host_pid_from_env();
    return r;
  }
#endif
  memset(&h, 0, sizeof h);
  if (out == NULL || parse_value(getenv(QHB_ENV_MAPPING), &h.mapping) != QHB_OK ||
      parse_value(getenv(QHB_ENV_MAPPING_SIZE), &h.mapping_size) != QHB_OK ||
      parse_value(getenv(QHB_ENV_ASYNC_INJECT), &h.async_inject) != QHB_OK ||
      parse_value(getenv(QHB_ENV_SLOT0_PACKET_READY), &h.packet_ready[0]) != QHB_OK ||
      parse_value(getenv(QHB_ENV_SLOT0_RESULT_READY), &h.result_ready[0]) != QHB_OK ||
      parse_value(getenv(QHB_ENV_SLOT1_PACKET_READY), &h.packet_ready[1]) != QHB_OK ||
      parse_value(getenv(QHB_ENV_SLOT1_RESULT_READY), &h.result_ready[1]) != QHB_OK) {
    return QHB_BAD_ARGUMENT;
  }
  h.host_pid = host_pid_from_env();
  *out = h;
  return QHB_OK;
}

int qhb_handles_from_args(qhb_peer_handles* out, int argc, char** argv) {
  qhb_peer_handles h;
  int i;
  int bad = 0;
  memset(&h, 0, sizeof h);
  if (out == NULL) return QHB_BAD_ARGUMENT;
#ifdef _WIN32
  if (getenv(QHB_ENV_CHANNEL) != NULL) return qhb_handles_from_env(out);
#endif
  for (i = 1; i + 1 < argc; ++i) {
    const char* key = argv[i];
    const char* value = argv[i + 1];
    if (strcmp(key, "--mapping") == 0) {
      bad |= parse_value(value, &h.mapping);
    } else if (strcmp(key, "--mapping-size") == 0) {
      bad |= parse_value(value, &h.mapping_size);
    } else if (strcmp(key, "--async-inject") == 0) {
      bad |= parse_value(value, &h.async_inject);
    } else if (strcmp(key, "--slot0") == 0) {
      bad |= parse_pair(value, &h.packet_ready[0], &h.result_ready[0]);
    } else if (strcmp(key, "--slot1") == 0) {
      bad |= parse_pair(value, &h.packet_ready[1], &h.result_ready[1]);
    } else {
      continue;
    }
    ++i;
  }
  if (bad || !complete(&h)) return QHB_BAD_ARGUMENT;
  h.host_pid = host_pid_from_env();
  *out = h;
  return QHB_OK;
}

/* ---- opening and closing ---- */

/* One value given for several handles (one event for both result-ready
   events, say) is one handle: it is closed once. */
static void close_handles(qhb_peer_handles* h) {
  const uint64_t values[] = {h->mapping,         h->async_inject,    h->packet_ready[0],
                             h->result_ready[0], h->packet_ready[1], h->result_ready[1]};
  size_t i, j;
  for (i = 0; i < sizeof values / sizeof values[0]; ++i) {
    int seen = values[i] == 0;
    for (j = 0; j < i && !seen; ++j) seen = values[j] == values[i];
    if (!seen) {
      guard_forget(values[i]);
      sys_close(values[i]);
    }
  }
  memset(h, 0, sizeof *h);
}

int qhb_peer_check(const qhb_peer_handles* handles) {
  uint64_t values[QHB_HANDLE_COUNT];
  size_t i;
  int r;
  /* The size must survive conversion to size_t: in a 32-bit process 2^32 + 16 would become 16, and
     the view would be far smaller than the bounds checks assume. */
  if (handles == NULL || !complete(handles) || (uint64_t)(size_t)handles->mapping_size != handles->mapping_size) {
    return QHB_BAD_ARGUMENT;
  }
  handle_values(handles, values);
  r = sys_check_mapping(values[0], handles->mapping_size);
  if (r != QHB_OK) return refuse(r, handle_names[0]);
  for (i = 1; i < QHB_HANDLE_COUNT; ++i) {
    r = sys_check_event(values[i]);
    if (r != QHB_OK) return refuse(r, handle_names[i]);
  }
  return QHB_OK;
}

int qhb_peer_open(qhb_peer* peer, const qhb_peer_handles* handles) {
  uint64_t values[QHB_HANDLE_COUNT];
  saved_flags saved[QHB_HANDLE_COUNT];
  size_t taken = 0;
  int r;
  if (peer == NULL) return QHB_BAD_ARGUMENT;
  memset(peer, 0, sizeof *peer);
  /* Everything is checked before anything is changed. */
  r = qhb_peer_check(handles);
  if (r != QHB_OK) return r;
  peer->handles = *handles;
  handle_values(handles, values);
  r = sys_seal_mapping(values[0], handles->mapping_size);
  if (r != QHB_OK && r != QHB_ERROR) r = refuse(r, handle_names[0]);
  for (; r == QHB_OK && taken < QHB_HANDLE_COUNT; ++taken) {
    if (seen_before(values, taken)) continue;
    r = sys_take_flags(values[taken], taken != 0, &saved[taken]);
    if (r != QHB_OK) break;
  }
  if (r == QHB_OK) r = sys_map(peer);
  if (r != QHB_OK) {
    /* The caller keeps its handles as they were when opening fails. */
    while (taken-- > 0) {
      if (!seen_before(values, taken)) sys_restore_flags(values[taken], &saved[taken]);
    }
    memset(peer, 0, sizeof *peer);
    return r;
  }
  guard_hold();
  peer->host = sys_watch_host(handles->host_pid, handles->mapping);
  return QHB_OK;
}

int qhb_peer_create(qhb_peer* peer, uint64_t mapping_size) {
  qhb_peer_handles h;
  int r;
  unsigned i;
  if (peer == NULL || mapping_size == 0) return QHB_BAD_ARGUMENT;
  memset(&h, 0, sizeof h);
  h.mapping_size = mapping_size;
  r = sys_create_mapping(mapping_size, &h.mapping);
  if (r == QHB_OK) r = sys_create_event(&h.async_inject);
  for (i = 0; r == QHB_OK && i < QHB_SLOT_COUNT; ++i) {
    r = sys_create_event(&h.packet_ready[i]);
    if (r == QHB_OK) r = sys_create_event(&h.result_ready[i]);
  }
  if (r == QHB_OK) r = qhb_peer_open(peer, &h);
  /* Until qhb_peer_open succeeds the new handles belong to this function and are closed here;
     afterwards qhb_peer_close closes them. */
  if (r != QHB_OK) {
    const unsigned long code = last_error;
    close_handles(&h);
    last_error = code;
  }
  return r;
}

void qhb_peer_close(qhb_peer* peer) {
  if (peer == NULL) return;
  if (peer->view != NULL) {
    sys_unmap(peer);
    guard_release();
  }
  peer->view = NULL;
  if (peer->host != 0) sys_close(peer->host);
  peer->host = 0;
  close_handles(&peer->handles);
}

/* ---- slots ---- */

uint8_t* qhb_slot_header(const qhb_peer* peer, unsigned slot) {
  /* The slot calls go through this check before they index per-slot arrays or touch the view. It
     covers the header only; room for the body is measured separately. */
  if (peer == NULL || peer->view == NULL || slot >= QHB_SLOT_COUNT ||
      QHB_MAPPING_SIZE_FOR_SLOT_HEADER(slot) > peer->handles.mapping_size) {
    return NULL;
  }
  return peer->view + QHB_SLOT_OFFSET(slot);
}

uint8_t* qhb_slot_body(const qhb_peer* peer, unsigned slot) {
  uint8_t* header = qhb_slot_header(peer, slot);
  return header == NULL ? NULL : header + QHB_SLOT_HEADER_SIZE;
}

/* Bytes of slot's body from `offset` that lie inside the mapping. */
static uint64_t body_room(const qhb_peer* peer, unsigned slot, uint64_t offset) {
  const uint64_t start = QHB_SLOT_OFFSET(slot) + QHB_SLOT_HEADER_SIZE + offset;
  /* The comparison comes first because the unsigned subtraction would wrap: with a mapping of 5000
     bytes, a start of 4200 leaves 800 and a start of 6000 leaves 0. */
  return start >= peer->handles.mapping_size ? 0 : peer->handles.mapping_size - start;
}

static void write_u32(uint8_t* at, uint32_t value) {
  /* Lowest byte first whatever the processor's own order: 0x01020304 is stored as 04 03 02 01.
     Writing single bytes also needs no alignment. */
  at[0] = (uint8_t)value;
  at[1] = (uint8_t)(value >> 8);
  at[2] = (uint8_t)(value >> 16);
  at[3] = (uint8_t)(value >> 24);
}

static uint32_t read_u32(const uint8_t* at) {
  return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

int qhb_peer_announce(qhb_peer* peer, unsigned slot) {
  uint8_t* header = qhb_slot_header(peer, slot);
  if (header == NULL) return QHB_BAD_ARGUMENT;
  /* Each announcement gives the slot a new generation number. The header is published before the
     event is set, so a host woken by the event finds it in place. */
  peer->generation[slot] += 1;
  qhb_publish_header(header, peer->generation[slot]);
  return sys_set_event(peer->handles.packet_ready[slot]);
}

uint32_t qhb_peer_packet_room(const qhb_peer* peer, unsigned slot) {
  const uint64_t room = qhb_slot_header(peer, slot) == NULL ? 0 : body_room(peer, slot, QHB_PACKET_OFFSET);
  return room > QHB_MAX_PACKET_BYTES ? (uint32_t)QHB_MAX_PACKET_BYTES : (uint32_t)room;
}

int qhb_peer_publish_in_place(qhb_peer* peer, unsigned slot, uint32_t length) {
  uint8_t* header = qhb_slot_header(peer, slot);
  /* The packet bytes must already be in the slot's body. Both lengths are written before the
     announcement, and the result length is cleared so that the previous round's length is not left
     standing. */
  if (header == NULL || length > qhb_peer_packet_room(peer, slot)) return QHB_BAD_ARGUMENT;
  write_u32(header + QHB_PACKET_LENGTH_OFFSET, length);
  write_u32(header + QHB_RESULT_LENGTH_OFFSET, 0);
  return qhb_peer_announce(peer, slot);
}

int qhb_peer_publish(qhb_peer* peer, unsigned slot, const void* packet, uint32_t length) {
  uint8_t* header = qhb_slot_header(peer, slot);
  if (header == NULL || (packet == NULL && length != 0) || length > qhb_peer_packet_room(peer, slot)) {
    return QHB_BAD_ARGUMENT;
  }
  /* A NULL packet is allowed with length 0, and the copy is then skipped because memcpy must not
     be given NULL. The old contents are overwritten without a look at the slot's state, so the
     caller waits for the previous result first. */
  if (length != 0) memcpy(header + QHB_SLOT_HEADER_SIZE + QHB_PACKET_OFFSET, packet, length);
  return qhb_peer_publish_in_place(peer, slot, length);
}

/* A wake-up that finds the packet still ready is stale (a signal left from
 * before, or one the host set without taking the packet): nobody has even
 * claimed it, so the wait goes on for the time that is left. */
int qhb_peer_wait_result(qhb_peer* peer, unsigned slot, uint32_t timeout_ms, uint8_t* state) {
  const uint8_t* header = qhb_slot_header(peer, slot);
  const int finite = timeout_ms != UINT32_MAX && timeout_ms != 0;
  const uint64_t start = finite ? monotonic_ms() : 0;
  if (header == NULL) return QHB_BAD_ARGUMENT;
  for (;;) {
    uint32_t left = timeout_ms;
    uint8_t found;
    int r;
    if (finite) {
      const uint64_t elapsed = monotonic_ms() - start;
      left = elapsed >= timeout_ms ? 0 : (uint32_t)(timeout_ms - elapsed);
    }
    r = sys_wait_event(peer->handles.result_ready[slot], peer->host, left);
    if (r != QHB_OK) return r;
    found = qhb_read_state(header);
    if (found != QHB_STATE_READY) {
      if (state != NULL) *state = found;
      return QHB_OK;
    }
    if (left == 0) return QHB_TIMEOUT;
  }
}

const uint8_t* qhb_peer_result(const qhb_peer* peer, unsigned slot, uint32_t* length) {
  const uint8_t* header = qhb_slot_header(peer, slot);
  uint64_t room;
  uint32_t stored;
  if (header == NULL) return NULL;
  room = body_room(peer, slot, QHB_RESULT_OFFSET);
  if (room > QHB_MAX_RESULT_BYTES) room = QHB_MAX_RESULT_BYTES;
  qhb_full_barrier();
  stored = read_u32(header + QHB_RESULT_LENGTH_OFFSET);
  if (length != NULL) *length = stored;
  /* A length the area cannot hold is the host's error: a clipped result
     would pass for a whole one. */
  if (stored > room) return NULL;
  return header + QHB_SLOT_HEADER_SIZE + QHB_RESULT_OFFSET;
}

uint8_t qhb_peer_slot_state(const qhb_peer* peer, unsigned slot) {
  const uint8_t* header = qhb_slot_header(peer, slot);
  /* 0 is also the answer for a slot that is out of range or outside the mapping. */
  return header == NULL ? 0 : qhb_read_state(header);
}

int qhb_peer_set_async_inject(qhb_peer* peer) {
  if (peer == NULL || peer->view == NULL) return QHB_BAD_ARGUMENT;
  /* Makes this thread's earlier writes to the mapping visible before the event that tells the
     other side to look. */
  qhb_full_barrier();
  return sys_set_event(peer->handles.async_inject);
}

int qhb_peer_wait_async_inject(qhb_peer* peer, uint32_t timeout_ms) {
  if (peer == NULL || peer->view == NULL) return QHB_BAD_ARGUMENT;
  return sys_wait_event(peer->handles.async_inject, peer->host, timeout_ms);
}
