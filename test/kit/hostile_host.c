/* A host that attacks its peer through the objects it shares with it (Linux).
 *
 *   qhb_hostile_host ATTACK c OP            a C peer on the peer library,
 *                                           in a child of this process
 *   qhb_hostile_host ATTACK exec PROGRAM ARGS...
 *
 * It makes the region (a sealed memfd) and five eventfds as the package's
 * host does (non-blocking), starts the peer with them as descriptors 3 to 8
 * (QHB_*_HANDLE in its environment) and, with ATTACK "all", until the peer
 * has ended:
 *   - clears O_NONBLOCK on the five shared descriptions, again and again;
 *   - for its first 300 ms, signals both result-ready events and takes the
 *     count back at once, and then never signals them again;
 *   - holds both packet-ready counters and the async-inject counter at their
 *     ceiling, filling each again whenever it has room.
 * ATTACK "none" only starts the peer. It never answers a packet. It ends the
 * peer with SIGKILL after 30 s, and prints one line of JSON: how the peer
 * ended and what the attacks did ("refilled" counts the times the peer's side
 * lowered a full counter: a rescued write, or a wait that took the count;
 * "held" the counters that were full before the peer started).
 *
 * The C peer's OPs, each reported by its exit code (0: the call returned
 * with the result the library documents for it):
 *   wait-timeout     publish into slot 0, wait 20 ms for the result, again
 *                    and again until 600 ms after the start
 *   wait-then-close  publish, wait 50 ms, close
 *   publish          publish into both slots, 10 rounds
 *   announce         announce both slots, 10 rounds
 *   inject           set the async-inject event and wait 20 ms on it, 10 rounds
 *   exit             a thread waits for a result without end; exit() */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "qhb_peer.h"

enum { MAPPING, ASYNC_INJECT, PACKET0, RESULT0, PACKET1, RESULT1, OBJECTS };
static const char* const names[OBJECTS] = {QHB_ENV_MAPPING,
                                           QHB_ENV_ASYNC_INJECT,
                                           QHB_ENV_SLOT0_PACKET_READY,
                                           QHB_ENV_SLOT0_RESULT_READY,
                                           QHB_ENV_SLOT1_PACKET_READY,
                                           QHB_ENV_SLOT1_RESULT_READY};
static int fds[OBJECTS];
static volatile int peer_ended;
static unsigned long cleared, stolen, refilled;
static double steal_until;

static const uint64_t ceiling = 0xfffffffffffffffeull;

static void pause_us(long us) {
  struct timespec t = {0, us * 1000};
  nanosleep(&t, NULL);
}

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

/* This side never waits either: it cleared the flag itself. */
static int take(int fd, uint64_t* count) {
  struct iovec io = {count, sizeof *count};
  return preadv2(fd, &io, 1, -1, RWF_NOWAIT) == (ssize_t)sizeof *count;
}

static int has_room(int fd, uint64_t value) {
  struct pollfd p = {fd, POLLOUT, 0};
  /* POLLOUT means room for one; a full refill needs an empty counter. */
  if (value == 1) return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
  p.events = POLLIN;
  return poll(&p, 1, 0) == 0;
}

static void* clear_flags(void* unused) {
  (void)unused;
  while (!peer_ended) {
    int i;
    for (i = ASYNC_INJECT; i < OBJECTS; ++i) {
      const int flags = fcntl(fds[i], F_GETFL);
      if (flags >= 0 && (flags & O_NONBLOCK)) {
        fcntl(fds[i], F_SETFL, flags & ~O_NONBLOCK);
        ++cleared;
      }
    }
    /* As often as it can: the peer's side must not depend on a window. */
    sched_yield();
  }
  return NULL;
}

static void* steal_results(void* unused) {
  const int targets[] = {RESULT0, RESULT1};
  (void)unused;
  /* For a while, then never again: a read the signals left waiting stays
     waiting, as nobody signals it any more. */
  while (!peer_ended && now_ms() < steal_until) {
    size_t i;
    for (i = 0; i < 2; ++i) {
      const int fd = fds[targets[i]];
      uint64_t value = 1;
      if (has_room(fd, 1) && write(fd, &value, sizeof value) == (ssize_t)sizeof value && take(fd, &value)) ++stolen;
    }
    /* Time for a woken wait to find nothing and wait again. */
    pause_us(2000);
  }
  return NULL;
}

/* The counters held full: filled whole before the peer starts, so that its
 * first write to any of them meets a full counter, whatever the threads'
 * scheduling (an emulator's included). */
static const int held_targets[] = {PACKET0, PACKET1, ASYNC_INJECT};
static unsigned long held;

static void fill_held(void) {
  size_t i;
  for (i = 0; i < sizeof held_targets / sizeof held_targets[0]; ++i) {
    if (write(fds[held_targets[i]], &ceiling, sizeof ceiling) == (ssize_t)sizeof ceiling) ++held;
  }
}

/* Keeps each held counter full: whenever it has room again (a write that
 * went through, or a full count that the peer's side took), takes what is
 * there and fills it whole, looking every millisecond. Nothing else lowers
 * it, so a write that waits on it waits until the peer's side itself ends
 * the wait. (A host that refilled within microseconds of every rescue could
 * keep a write waiting: docs/protocol.md says so.) */
static void* hold_full(void* unused) {
  (void)unused;
  while (!peer_ended) {
    size_t i;
    for (i = 0; i < sizeof held_targets / sizeof held_targets[0]; ++i) {
      const int fd = fds[held_targets[i]];
      uint64_t count = 0;
      if (!has_room(fd, 1)) continue;
      take(fd, &count);
      if (!has_room(fd, ceiling)) continue;
      if (write(fd, &ceiling, sizeof ceiling) == (ssize_t)sizeof ceiling) ++refilled;
    }
    pause_us(1000);
  }
  return NULL;
}

/* ---- the C peer ---- */

static int open_peer(qhb_peer* peer) {
  qhb_peer_handles handles;
  if (qhb_handles_from_env(&handles) != QHB_OK || qhb_peer_open(peer, &handles) != QHB_OK) return 0;
  return 1;
}

static void* wait_for_ever(void* peer) {
  uint8_t state = 0;
  for (;;) qhb_peer_wait_result((qhb_peer*)peer, 0, UINT32_MAX, &state);
  return NULL;
}

static int run_c_op(qhb_peer* peer, const char* op, double opened);

static int run_c_peer(const char* op) {
  qhb_peer peer;
  int r;
  const double opened = now_ms();
  if (!open_peer(&peer)) return 90;
  /* Let the attacks start on what it opened. */
  pause_us(20000);
  r = run_c_op(&peer, op, opened);
  /* Time for the host to see what the calls left in the counters. */
  pause_us(20000);
  return r;
}

static int run_c_op(qhb_peer* peer, const char* op, double opened) {
  uint8_t state = 0;
  int round, r = QHB_OK;
  if (strcmp(op, "wait-timeout") == 0) {
    if (qhb_peer_publish(peer, 0, "x", 1) != QHB_OK) return 1;
    /* The host's signals are no answers (they find the packet still
       ready): each wait ends in its time-out, also after the signals have
       stopped. */
    while (now_ms() - opened < 600) {
      r = qhb_peer_wait_result(peer, 0, 20, &state);
      if (r != QHB_TIMEOUT) return 2;
    }
    return 0;
  }
  if (strcmp(op, "wait-then-close") == 0) {
    if (qhb_peer_publish(peer, 0, "x", 1) != QHB_OK) return 1;
    r = qhb_peer_wait_result(peer, 0, 50, &state);
    qhb_peer_close(peer);
    return r == QHB_ERROR ? 2 : 0;
  }
  if (strcmp(op, "publish") == 0 || strcmp(op, "announce") == 0) {
    const int announce = op[0] == 'a';
    for (round = 0; round < 10 && r == QHB_OK; ++round) {
      const unsigned slot = (unsigned)(round % 2);
      r = announce ? qhb_peer_announce(peer, slot) : qhb_peer_publish(peer, slot, "xy", 2);
    }
    return r == QHB_OK ? 0 : 2;
  }
  if (strcmp(op, "inject") == 0) {
    for (round = 0; round < 10 && r != QHB_ERROR; ++round) {
      r = qhb_peer_set_async_inject(peer);
      if (r == QHB_OK) r = qhb_peer_wait_async_inject(peer, 20);
    }
    return r == QHB_ERROR ? 2 : 0;
  }
  if (strcmp(op, "exit") == 0) {
    pthread_t thread;
    if (qhb_peer_publish(peer, 0, "x", 1) != QHB_OK) return 1;
    if (pthread_create(&thread, NULL, wait_for_ever, peer) != 0) return 1;
    pause_us(30000);
    exit(0);
  }
  return 91;
}

/* ---- the host ---- */

static int make_objects(void) {
  int i;
  fds[MAPPING] = memfd_create("qhb-hostile-host", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fds[MAPPING] < 0 || ftruncate(fds[MAPPING], QHB_REGION_SIZE) != 0 ||
      fcntl(fds[MAPPING], F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
    return 0;
  }
  for (i = ASYNC_INJECT; i < OBJECTS; ++i) {
    fds[i] = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fds[i] < 0) return 0;
  }
  return 1;
}

/* In the child: the objects as descriptors 3 to 8, named in the environment. */
static void place_objects(void) {
  int high[OBJECTS];
  int i;
  char text[32];
  for (i = 0; i < OBJECTS; ++i) {
    high[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 16);
    if (high[i] < 0) _exit(92);
  }
  for (i = 0; i < OBJECTS; ++i) {
    if (dup2(high[i], 3 + i) < 0) _exit(92);
    snprintf(text, sizeof text, "%d", 3 + i);
    setenv(names[i], text, 1);
  }
  snprintf(text, sizeof text, "%u", (unsigned)QHB_REGION_SIZE);
  setenv(QHB_ENV_MAPPING_SIZE, text, 1);
}

int main(int argc, char** argv) {
  pthread_t threads[3];
  int attack, status = 0, killed = 0, started = 0;
  double begun, ended;
  pid_t pid;
  if (argc < 4 || (strcmp(argv[2], "c") != 0 && strcmp(argv[2], "exec") != 0)) {
    fprintf(stderr, "usage: qhb_hostile_host all|none c OP | exec PROGRAM [ARGS...]\n");
    return 2;
  }
  attack = strcmp(argv[1], "all") == 0;
  if (!make_objects()) {
    perror("qhb_hostile_host: objects");
    return 1;
  }
  fflush(stdout);
  begun = now_ms();
  steal_until = begun + 300;
  if (attack) fill_held();
  pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    place_objects();
    if (argv[2][0] == 'c') _exit(run_c_peer(argv[3]));
    execvp(argv[3], argv + 3);
    _exit(93);
  }
  if (attack) {
    started = pthread_create(&threads[0], NULL, clear_flags, NULL) == 0 &&
              pthread_create(&threads[1], NULL, steal_results, NULL) == 0 &&
              pthread_create(&threads[2], NULL, hold_full, NULL) == 0;
    if (!started) {
      kill(pid, SIGKILL);
      return 1;
    }
  }
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (now_ms() - begun > 30000 && !killed) {
      kill(pid, SIGKILL);
      killed = 1;
    }
    pause_us(2000);
  }
  ended = now_ms();
  peer_ended = 1;
  printf(
      "{\"code\":%d,\"signal\":%d,\"killed\":%s,\"ms\":%.1f,"
      "\"cleared\":%lu,\"stolen\":%lu,\"refilled\":%lu,\"held\":%lu}\n",
      WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0,
      killed ? "true" : "false", ended - begun, cleared, stolen, refilled, held);
  fflush(stdout);
  /* An attack thread may sit in a write the peer never rescued. */
  _exit(0);
}
