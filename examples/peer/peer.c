/* The examples' peer, in C on the peer library (peer/qhb_peer.h). It
 * publishes COUNT packets of BYTES bytes through both slots, checks that each
 * comes back echoed (the host copies the packet to the result area and
 * stores state 3), waits up to 10 s for the host's signalAsyncInject(), and
 * prints one line of JSON:
 *
 *   {"ok":N,"dropped":N,"mismatched":N,"timedOut":N,"medianUs":X,"p99Us":X,"maxUs":X,"asyncInject":B}
 *
 * The round trip timed runs from the publish to the checked result.
 *
 * Three ways to get the bridge's objects:
 *
 *   qhb_example_peer [COUNT [BYTES]] [--mapping H --mapping-size N ...]
 *       Started by the host (spawnPeer): the handles were inherited, their
 *       values come from the flags when present, else from the environment.
 *
 *   qhb_example_peer COUNT BYTES --duplicate-into HOST_PID        (Windows)
 *       Started on its own: creates the objects, duplicates them into the
 *       host's process and prints their values there as the first line of
 *       JSON on stdout, before the result line. See
 *       examples/windows_duplicate/README.md for the access rights.
 *
 *   qhb_example_peer COUNT BYTES --start-host NODE SCRIPT [ARGS...]  (Linux)
 *       The host's parent: creates the objects and starts the host with
 *       them inherited as descriptors 3 to 8, their numbers in the
 *       environment (QHB_ENV_* of qhb_peer.h).
 */
#if !defined(_WIN32) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qhb_peer.h"

#ifdef _WIN32
#include <windows.h>
static double now_us(void) {
  static LARGE_INTEGER frequency;
  LARGE_INTEGER counter;
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return (double)counter.QuadPart * 1e6 / (double)frequency.QuadPart;
}
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}
#endif

/* A failed call of the library, in its own words: the system call and its
   code, or the refusal and the value refused. */
static int fail(const char* what, int result) {
  if (result == QHB_ERROR) {
    fprintf(stderr, "qhb_example_peer: %s: %s failed (%lu)\n", what, qhb_last_error_text(), qhb_last_error());
  } else {
    fprintf(stderr, "qhb_example_peer: %s: %s (%s)\n", what, qhb_result_text(result), qhb_last_error_text());
  }
  return 1;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static const char* flag_value(int argc, char** argv, const char* flag) {
  int i;
  for (i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], flag) == 0) return argv[i + 1];
  }
  return NULL;
}

static int echo(qhb_peer* peer, unsigned long count, unsigned long bytes) {
  unsigned long ok = 0, dropped = 0, mismatched = 0, timed_out = 0, i;
  unsigned char packet[4096];
  double* samples = (double*)malloc(count * sizeof *samples);
  size_t p99;
  int inject;
  if (samples == NULL) return 1;
  for (i = 0; i < count; ++i) {
    const unsigned slot = (unsigned)(i % QHB_SLOT_COUNT);
    unsigned long b;
    uint8_t state = 0;
    uint32_t length = 0;
    const uint8_t* result;
    double start;
    int r;
    for (b = 0; b < bytes; ++b) packet[b] = (unsigned char)((i >> (8 * (b % 8))) + b / 8);
    start = now_us();
    r = qhb_peer_publish(peer, slot, packet, (uint32_t)bytes);
    if (r != QHB_OK) return fail("publish", r);
    r = qhb_peer_wait_result(peer, slot, 10000, &state);
    if (r == QHB_TIMEOUT) {
      /* The slot may still be in the host's hands: stop here. */
      ++timed_out;
      break;
    }
    if (r != QHB_OK) return fail("wait", r);
    if (state == QHB_STATE_DROPPED) {
      ++dropped;
      continue;
    }
    result = qhb_peer_result(peer, slot, &length);
    if (state != QHB_STATE_ANSWERED || result == NULL || length != bytes || memcmp(result, packet, bytes) != 0) {
      ++mismatched;
      continue;
    }
    samples[ok++] = now_us() - start;
  }
  qsort(samples, ok, sizeof *samples, by_value);
  p99 = (size_t)((double)ok * 0.99);
  if (p99 >= ok && ok != 0) p99 = ok - 1;
  inject = timed_out == 0 && qhb_peer_wait_async_inject(peer, 10000) == QHB_OK;
  printf("{\"ok\":%lu,\"dropped\":%lu,\"mismatched\":%lu,\"timedOut\":%lu,\"medianUs\":%.1f,\"p99Us\":%.1f,"
         "\"maxUs\":%.1f,\"asyncInject\":%s}\n",
         ok, dropped, mismatched, timed_out, ok ? samples[ok / 2] : 0.0, ok ? samples[p99] : 0.0,
         ok ? samples[ok - 1] : 0.0, inject ? "true" : "false");
  fflush(stdout);
  free(samples);
  return ok == count && inject ? 0 : 1;
}

#ifdef _WIN32
/* Hands the peer's objects to a running host: each is duplicated into the
 * host's process with only the rights the host needs there. */
static int duplicate_into(qhb_peer* peer, unsigned long host_pid) {
  const struct {
    const char* key;
    uint64_t value;
    DWORD rights;
  } objects[] = {
      /* MapViewOfFile with read and write access needs these two. */
      {"mappingHandle", peer->handles.mapping, FILE_MAP_READ | FILE_MAP_WRITE},
      /* signalAsyncInject and signalResult set these: SetEvent. */
      {"asyncInjectReadyEventHandle", peer->handles.async_inject, EVENT_MODIFY_STATE},
      /* The watcher waits on the packet-ready events: a wait needs SYNCHRONIZE. */
      {"slot0.packetReadyEventHandle", peer->handles.packet_ready[0], SYNCHRONIZE},
      {"slot0.resultReadyEventHandle", peer->handles.result_ready[0], EVENT_MODIFY_STATE},
      {"slot1.packetReadyEventHandle", peer->handles.packet_ready[1], SYNCHRONIZE},
      {"slot1.resultReadyEventHandle", peer->handles.result_ready[1], EVENT_MODIFY_STATE},
  };
  HANDLE duplicated[6] = {0};
  size_t i;
  /* PROCESS_DUP_HANDLE on the host: the right to put handles into it. */
  HANDLE host = OpenProcess(PROCESS_DUP_HANDLE, FALSE, (DWORD)host_pid);
  if (host == NULL) {
    fprintf(stderr, "qhb_example_peer: OpenProcess failed (%lu)\n", (unsigned long)GetLastError());
    return 1;
  }
  for (i = 0; i < 6; ++i) {
    if (!DuplicateHandle(GetCurrentProcess(), (HANDLE)(uintptr_t)objects[i].value, host, &duplicated[i],
                         objects[i].rights, FALSE, 0)) {
      const DWORD code = GetLastError();
      size_t j;
      /* Take back what already went over, so that the host is left with nothing. */
      for (j = 0; j < i; ++j) DuplicateHandle(host, duplicated[j], NULL, NULL, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
      CloseHandle(host);
      fprintf(stderr, "qhb_example_peer: DuplicateHandle failed (%lu)\n", (unsigned long)code);
      return 1;
    }
  }
  CloseHandle(host);
  printf("{\"hostPid\":%lu,\"mappingSize\":%llu", host_pid, (unsigned long long)peer->handles.mapping_size);
  for (i = 0; i < 6; ++i) printf(",\"%s\":\"%llu\"", objects[i].key, (unsigned long long)(uintptr_t)duplicated[i]);
  printf("}\n");
  fflush(stdout);
  return 0;
}
#else
/* Starts the host with the objects as descriptors 3 to 8. Only the child
 * gets them: they stay close-on-exec in this process. */
static int start_host(qhb_peer* peer, char** host_argv, pid_t* pid) {
  const uint64_t values[6] = {peer->handles.mapping,         peer->handles.async_inject,
                              peer->handles.packet_ready[0], peer->handles.result_ready[0],
                              peer->handles.packet_ready[1], peer->handles.result_ready[1]};
  const char* names[6] = {QHB_ENV_MAPPING,            QHB_ENV_ASYNC_INJECT,       QHB_ENV_SLOT0_PACKET_READY,
                          QHB_ENV_SLOT0_RESULT_READY, QHB_ENV_SLOT1_PACKET_READY, QHB_ENV_SLOT1_RESULT_READY};
  int i;
  fflush(stdout);
  *pid = fork();
  if (*pid < 0) {
    perror("qhb_example_peer: fork");
    return 1;
  }
  if (*pid > 0) return 0;
  /* In the child: first move every descriptor above 8, so that no dup2
   * below overwrites one not yet placed; dup2 clears close-on-exec. */
  int high[6];
  for (i = 0; i < 6; ++i) {
    high[i] = fcntl((int)values[i], F_DUPFD_CLOEXEC, 9);
    if (high[i] < 0) _exit(127);
  }
  for (i = 0; i < 6; ++i) {
    char text[24];
    if (dup2(high[i], 3 + i) < 0) _exit(127);
    snprintf(text, sizeof text, "%d", 3 + i);
    setenv(names[i], text, 1);
  }
  {
    char text[24];
    snprintf(text, sizeof text, "%llu", (unsigned long long)peer->handles.mapping_size);
    setenv(QHB_ENV_MAPPING_SIZE, text, 1);
  }
  execvp(host_argv[0], host_argv);
  perror("qhb_example_peer: exec");
  _exit(127);
}
#endif

int main(int argc, char** argv) {
  qhb_peer_handles handles;
  qhb_peer peer;
  unsigned long count = 1000, bytes = 64;
  int status;
  int r;
  int first_flag = 1;

  /* COUNT and BYTES come first; flags follow. */
  if (argc > first_flag && strncmp(argv[first_flag], "--", 2) != 0) count = strtoul(argv[first_flag++], NULL, 10);
  if (argc > first_flag && strncmp(argv[first_flag], "--", 2) != 0) bytes = strtoul(argv[first_flag++], NULL, 10);
  if (bytes < 8 || bytes > 4096 || count == 0) {
    fprintf(stderr, "usage: qhb_example_peer [COUNT [BYTES 8..4096]] [flags]\n");
    return 2;
  }

#ifdef _WIN32
  if (flag_value(argc, argv, "--duplicate-into") != NULL) {
    if ((r = qhb_peer_create(&peer, QHB_REGION_SIZE)) != QHB_OK) return fail("create", r);
    if (duplicate_into(&peer, strtoul(flag_value(argc, argv, "--duplicate-into"), NULL, 10)) != 0) return 1;
    status = echo(&peer, count, bytes);
    qhb_peer_close(&peer);
    return status;
  }
#else
  if (argc > first_flag + 1 && strcmp(argv[first_flag], "--start-host") == 0) {
    pid_t host;
    int host_status = 0;
    if ((r = qhb_peer_create(&peer, QHB_REGION_SIZE)) != QHB_OK) return fail("create", r);
    if (start_host(&peer, argv + first_flag + 1, &host) != 0) return 1;
    status = echo(&peer, count, bytes);
    qhb_peer_close(&peer);
    if (waitpid(host, &host_status, 0) < 0 || !WIFEXITED(host_status) || WEXITSTATUS(host_status) != 0) status = 1;
    return status;
  }
#endif

  r = flag_value(argc, argv, "--mapping") != NULL ? qhb_handles_from_args(&handles, argc, argv)
                                                   : qhb_handles_from_env(&handles);
  if (r == QHB_BAD_ARGUMENT) {
    fprintf(stderr, "qhb_example_peer: no handles, or bad ones, on the command line or in the environment\n");
    return 2;
  }
  if (r != QHB_OK) return fail("handles", r);
  if ((r = qhb_peer_open(&peer, &handles)) != QHB_OK) return fail("open", r);
  status = echo(&peer, count, bytes);
  qhb_peer_close(&peer);
  return status;
}
