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
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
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

unsigned long qhb_last_error(void) { return last_error; }
const char* qhb_last_error_text(void) { return last_error_text; }

/* ---- the few system operations, per platform ---- */

#ifdef _WIN32
static HANDLE as_handle(uint64_t value) { return (HANDLE)(uintptr_t)value; }

static int sys_map(qhb_peer* peer) {
  peer->view = (uint8_t*)MapViewOfFile(as_handle(peer->handles.mapping), FILE_MAP_ALL_ACCESS, 0, 0,
                                       (SIZE_T)peer->handles.mapping_size);
  return peer->view != NULL ? QHB_OK : fail("MapViewOfFile");
}

static void sys_unmap(qhb_peer* peer) { UnmapViewOfFile(peer->view); }

static int sys_not_inheritable(uint64_t value) {
  return SetHandleInformation(as_handle(value), HANDLE_FLAG_INHERIT, 0) ? QHB_OK : fail("SetHandleInformation");
}

static int sys_set_event(uint64_t value) { return SetEvent(as_handle(value)) ? QHB_OK : fail("SetEvent"); }

static int sys_wait_event(uint64_t value, uint32_t timeout_ms) {
  const DWORD r = WaitForSingleObject(as_handle(value), timeout_ms == UINT32_MAX ? INFINITE : timeout_ms);
  if (r == WAIT_OBJECT_0) return QHB_OK;
  if (r == WAIT_TIMEOUT) return QHB_TIMEOUT;
  return fail("WaitForSingleObject");
}

static void sys_close(uint64_t value) { CloseHandle(as_handle(value)); }

static int sys_create_mapping(uint64_t size, uint64_t* out) {
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, (DWORD)(size >> 32),
                                      (DWORD)size, NULL);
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

static int sys_map(qhb_peer* peer) {
  void* view = mmap(NULL, (size_t)peer->handles.mapping_size, PROT_READ | PROT_WRITE, MAP_SHARED,
                    as_fd(peer->handles.mapping), 0);
  if (view == MAP_FAILED) return fail("mmap");
  peer->view = (uint8_t*)view;
  return QHB_OK;
}

static void sys_unmap(qhb_peer* peer) { munmap(peer->view, (size_t)peer->handles.mapping_size); }

static int sys_not_inheritable(uint64_t value) {
  const int fd = as_fd(value);
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return fail("fcntl(F_SETFD)");
  return QHB_OK;
}

static int sys_set_event(uint64_t value) {
  const uint64_t one = 1;
  for (;;) {
    if (write(as_fd(value), &one, sizeof one) == (ssize_t)sizeof one) return QHB_OK;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return QHB_OK; /* the counter is at its ceiling: already set */
    return fail("write(eventfd)");
  }
}

static uint64_t monotonic_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* An auto-reset wait: poll, then take the signal with a non-blocking read
 * (the descriptor was made non-blocking at open), polling again when the
 * host's side took it first. */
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

static int parse_value(const char* text, uint64_t* out) {
  char* end = NULL;
  unsigned long long value;
  if (text == NULL || *text == '\0' || *text == '-') return QHB_BAD_ARGUMENT;
  errno = 0;
  value = strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || value == 0) return QHB_BAD_ARGUMENT;
  *out = (uint64_t)value;
  return QHB_OK;
}

static int parse_pair(const char* text, uint64_t* first, uint64_t* second) {
  const char* comma = strchr(text, ',');
  char head[32];
  size_t length;
  if (comma == NULL) return QHB_BAD_ARGUMENT;
  length = (size_t)(comma - text);
  if (length == 0 || length >= sizeof head) return QHB_BAD_ARGUMENT;
  memcpy(head, text, length);
  head[length] = '\0';
  if (parse_value(head, first) != QHB_OK) return QHB_BAD_ARGUMENT;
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

int qhb_handles_from_env(qhb_peer_handles* out) {
  qhb_peer_handles h;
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

static int each_handle(const qhb_peer_handles* h, int (*op)(uint64_t)) {
  const uint64_t values[] = {h->mapping,         h->async_inject,    h->packet_ready[0],
                             h->result_ready[0], h->packet_ready[1], h->result_ready[1]};
  size_t i;
  for (i = 0; i < sizeof values / sizeof values[0]; ++i) {
    const int r = op(values[i]);
    if (r != QHB_OK) return r;
  }
  return QHB_OK;
}

#ifndef _WIN32
/* The events' waits take signals with non-blocking reads. */
static int make_non_blocking(uint64_t value) {
  const int fd = as_fd(value);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail("fcntl(F_SETFL)");
  return QHB_OK;
}
#endif

int qhb_peer_open(qhb_peer* peer, const qhb_peer_handles* handles) {
  int r;
  if (peer == NULL || handles == NULL || !complete(handles) || (uint64_t)(size_t)handles->mapping_size !=
                                                                    handles->mapping_size) {
    return QHB_BAD_ARGUMENT;
  }
  memset(peer, 0, sizeof *peer);
  peer->handles = *handles;
  r = each_handle(&peer->handles, sys_not_inheritable);
#ifndef _WIN32
  if (r == QHB_OK) {
    qhb_peer_handles events = peer->handles;
    events.mapping = events.async_inject; /* every entry an event */
    r = each_handle(&events, make_non_blocking);
  }
#endif
  if (r == QHB_OK) r = sys_map(peer);
  if (r != QHB_OK) {
    /* The caller keeps its handles when opening fails. */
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
