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
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

#if defined(_MSC_VER)
#define QHB_THREAD_LOCAL __declspec(thread)
#else
#define QHB_THREAD_LOCAL __thread
#endif

static QHB_THREAD_LOCAL unsigned long last_error;
static QHB_THREAD_LOCAL const char* last_error_text = "";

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

static int sys_check_event(uint64_t value) { return object_is(value, L"Event") == 0 ? QHB_NOT_AN_EVENT : QHB_OK; }

typedef struct saved_flags {
  DWORD inherit;
} saved_flags;

static int sys_take_flags(uint64_t value, int is_event, saved_flags* saved) {
  (void)is_event;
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

static int sys_wait_event(uint64_t value, uint32_t timeout_ms) {
  const DWORD r = WaitForSingleObject(as_handle(value), timeout_ms == UINT32_MAX ? INFINITE : timeout_ms);
  if (r == WAIT_OBJECT_0) return QHB_OK;
  if (r == WAIT_TIMEOUT) return QHB_TIMEOUT;
  return fail("WaitForSingleObject");
}

static void sys_close(uint64_t value) { CloseHandle(as_handle(value)); }

static int sys_create_mapping(uint64_t size, uint64_t* out) {
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, (DWORD)(size >> 32), (DWORD)size,
                                      NULL);
  if (section == NULL) return fail("CreateFileMappingW");
  *out = (uint64_t)(uintptr_t)section;
  return QHB_OK;
}

static int sys_create_event(uint64_t* out) {
  HANDLE event = CreateEventW(NULL, FALSE, FALSE, NULL);
  if (event == NULL) return fail("CreateEventW");
  *out = (uint64_t)(uintptr_t)event;
  return QHB_OK;
}
#else
static int as_fd(uint64_t value) { return value > 0x7fffffffu ? -1 : (int)value; }

static int sys_check_mapping(uint64_t value, uint64_t size) {
  const int fd = as_fd(value);
  struct stat st;
  int flags, seals;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return QHB_NOT_A_MAPPING;
  flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) return QHB_NOT_A_MAPPING;
  /* A file the host could shrink under the view would turn an access into
     SIGBUS: it must be sealed against shrinking, or still take the seal. */
  seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (!(seals & F_SEAL_SHRINK) && (seals & F_SEAL_SEAL))) return QHB_MAPPING_UNSEALED;
  if ((uint64_t)st.st_size < size) return QHB_MAPPING_TOO_SMALL;
  return QHB_OK;
}

static int sys_seal_mapping(uint64_t value, uint64_t size) {
  const int fd = as_fd(value);
  struct stat st;
  const int seals = fcntl(fd, F_GET_SEALS);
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
  if (fd < 0 || fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != 0) return QHB_NOT_AN_EVENT;
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  n = readlink(path, link, sizeof link - 1);
  if (n < 0) return QHB_NOT_AN_EVENT;
  link[n] = '\0';
  return strcmp(link, "anon_inode:[eventfd]") == 0 ? QHB_OK : QHB_NOT_AN_EVENT;
}

typedef struct saved_flags {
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
    const int code = errno;
    fcntl(fd, F_SETFD, saved->descriptor);
    errno = code;
    return fail("fcntl(F_SETFL)");
  }
  return QHB_OK;
}

static void sys_restore_flags(uint64_t value, const saved_flags* saved) {
  const int fd = as_fd(value);
  fcntl(fd, F_SETFL, saved->status);
  fcntl(fd, F_SETFD, saved->descriptor);
}

static int sys_map(qhb_peer* peer) {
  void* view = mmap(NULL, (size_t)peer->handles.mapping_size, PROT_READ | PROT_WRITE, MAP_SHARED,
                    as_fd(peer->handles.mapping), 0);
  if (view == MAP_FAILED) return fail("mmap");
  peer->view = (uint8_t*)view;
  return QHB_OK;
}

static void sys_unmap(qhb_peer* peer) { munmap(peer->view, (size_t)peer->handles.mapping_size); }

/* O_NONBLOCK belongs to the open file description, which the host shares
   and may clear at any moment: it is set again before each read or write
   that relies on it. */
static int keep_non_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return fail("fcntl(F_GETFL)");
  if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail("fcntl(F_SETFL)");
  return QHB_OK;
}

/* Adds one to the event's count without waiting: only when poll finds room
   for it. A count without room is at its ceiling, which is an event set
   already, as the host's side also takes it. */
static int sys_set_event(uint64_t value) {
  const int fd = as_fd(value);
  const uint64_t one = 1;
  int r = keep_non_blocking(fd);
  if (r != QHB_OK) return r;
  for (;;) {
    struct pollfd entry;
    entry.fd = fd;
    entry.events = POLLOUT;
    entry.revents = 0;
    r = poll(&entry, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail("poll");
    if (r == 0) return QHB_OK;
    if (entry.revents & (POLLERR | POLLNVAL)) {
      errno = EBADF;
      return fail("poll");
    }
    if (write(fd, &one, sizeof one) == (ssize_t)sizeof one) return QHB_OK;
    if (errno == EAGAIN) return QHB_OK;
    if (errno != EINTR) return fail("write(eventfd)");
  }
}

static uint64_t monotonic_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* An auto-reset wait: poll, then take the signal with a non-blocking read,
 * polling again when the host's side took it first. */
static int sys_wait_event(uint64_t value, uint32_t timeout_ms) {
  const int fd = as_fd(value);
  const uint64_t start = monotonic_ms();
  for (;;) {
    int timeout = -1;
    if (timeout_ms != UINT32_MAX) {
      const uint64_t elapsed = monotonic_ms() - start;
      timeout = elapsed >= timeout_ms ? 0 : (int)(timeout_ms - elapsed);
    }
    struct pollfd entry;
    entry.fd = fd;
    entry.events = POLLIN;
    entry.revents = 0;
    const int ready = poll(&entry, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail("poll");
    }
    if (ready == 0) return QHB_TIMEOUT;
    if (entry.revents & (POLLERR | POLLNVAL)) {
      errno = EBADF;
      return fail("poll");
    }
    uint64_t count;
    const int kept = keep_non_blocking(fd);
    if (kept != QHB_OK) return kept;
    if (read(fd, &count, sizeof count) == (ssize_t)sizeof count) return QHB_OK;
    if (errno != EAGAIN && errno != EINTR) return fail("read(eventfd)");
  }
}

static void sys_close(uint64_t value) { close(as_fd(value)); }

static int sys_create_mapping(uint64_t size, uint64_t* out) {
  const int fd = memfd_create("qhb-mapping", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail("memfd_create");
  /* Sealed against shrinking: no holder can truncate it under a view. */
  if (ftruncate(fd, (off_t)size) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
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

int qhb_handles_from_env(qhb_peer_handles* out) {
  qhb_peer_handles h;
#ifdef _WIN32
  const char* channel = getenv(QHB_ENV_CHANNEL);
  if (out != NULL && channel != NULL) return handles_from_channel(channel, out);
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
    if (!seen) sys_close(values[i]);
  }
  memset(h, 0, sizeof *h);
}

int qhb_peer_check(const qhb_peer_handles* handles) {
  uint64_t values[QHB_HANDLE_COUNT];
  size_t i;
  int r;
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
  if (r != QHB_OK) {
    const unsigned long code = last_error;
    close_handles(&h);
    last_error = code;
  }
  return r;
}

void qhb_peer_close(qhb_peer* peer) {
  if (peer == NULL) return;
  if (peer->view != NULL) sys_unmap(peer);
  peer->view = NULL;
  close_handles(&peer->handles);
}

/* ---- slots ---- */

uint8_t* qhb_slot_header(const qhb_peer* peer, unsigned slot) {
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
  return start >= peer->handles.mapping_size ? 0 : peer->handles.mapping_size - start;
}

static void write_u32(uint8_t* at, uint32_t value) {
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
  if (length != 0) memcpy(header + QHB_SLOT_HEADER_SIZE + QHB_PACKET_OFFSET, packet, length);
  return qhb_peer_publish_in_place(peer, slot, length);
}

int qhb_peer_wait_result(qhb_peer* peer, unsigned slot, uint32_t timeout_ms, uint8_t* state) {
  const uint8_t* header = qhb_slot_header(peer, slot);
  int r;
  if (header == NULL) return QHB_BAD_ARGUMENT;
  r = sys_wait_event(peer->handles.result_ready[slot], timeout_ms);
  if (r == QHB_OK && state != NULL) *state = qhb_read_state(header);
  return r;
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
  if (length != NULL) *length = stored > room ? (uint32_t)room : stored;
  return header + QHB_SLOT_HEADER_SIZE + QHB_RESULT_OFFSET;
}

uint8_t qhb_peer_slot_state(const qhb_peer* peer, unsigned slot) {
  const uint8_t* header = qhb_slot_header(peer, slot);
  return header == NULL ? 0 : qhb_read_state(header);
}

int qhb_peer_set_async_inject(qhb_peer* peer) {
  if (peer == NULL || peer->view == NULL) return QHB_BAD_ARGUMENT;
  qhb_full_barrier();
  return sys_set_event(peer->handles.async_inject);
}

int qhb_peer_wait_async_inject(qhb_peer* peer, uint32_t timeout_ms) {
  if (peer == NULL || peer->view == NULL) return QHB_BAD_ARGUMENT;
  return sys_wait_event(peer->handles.async_inject, timeout_ms);
}
