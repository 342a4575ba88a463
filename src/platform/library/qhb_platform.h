/* The process-wide platform library: what every native module of the package
 * in one process must share, one copy for all of them. The add-on, the extras
 * module and the test kit each carry the platform layer's code, but its state
 * lives here, behind this C ABI: plain functions and plain data, no C++ type
 * and no exception crosses it.
 *
 * The file name carries QHB_PLATFORM_ABI (Linux: lib...so.1 as its soname,
 * Windows: ...-1.dll), so that two package versions of different ABIs in one
 * process never bind to each other's copy. The #define below is the
 * number's one home: CMake reads it from here, and lib/native.js names the
 * files by it (test/js/platform_abi.test.js checks that they agree).
 * Extending the ABI: add functions, each addition in a version node of its own in qhb_platform.map.in
 * (a module built against a later library is then refused at load by an
 * earlier one already in the process); changing or removing one takes a new
 * ABI number. Each module checks qhb_platform_abi() when it starts.
 */
#ifndef QHB_PLATFORM_LIBRARY_H
#define QHB_PLATFORM_LIBRARY_H

#include <stdint.h>

#define QHB_PLATFORM_ABI 1

#if defined(_WIN32)
#if defined(QHB_PLATFORM_BUILDING)
#define QHB_PLATFORM_API __declspec(dllexport)
#else
#define QHB_PLATFORM_API __declspec(dllimport)
#endif
#else
#define QHB_PLATFORM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The ABI number the library was built with. */
QHB_PLATFORM_API uint32_t qhb_platform_abi(void);

/* ---- The exit-time registry (both platforms) ----------------------------
 * An entry stands for something of this process that runs on its own (a
 * watcher thread, a blocked wait) and must be asked to stop before the
 * process's static objects go: at exit() the library calls `stop(context)`
 * for every entry, outside its lock, and returns once every entry has left.
 * Each owner leaves (qhb_exit_leave) when what it stands for has stopped,
 * from stop() itself or from another thread. A leave from another thread
 * while stop() runs for that entry waits until stop() has returned, so that
 * stop() never runs on a context already freed.
 * Windows: at the process's end ExitProcess has already ended every other
 * thread and holds the loader lock; the handler then calls nothing. */
typedef void (*qhb_exit_stop)(void* context);

/* 1 when entered; 0 when the process is exiting already (do not start what
 * the entry would stand for) or memory ran out. */
QHB_PLATFORM_API int qhb_exit_enter(qhb_exit_stop stop, void* context);
/* Removes the entry of (stop, context), if any. */
QHB_PLATFORM_API void qhb_exit_leave(qhb_exit_stop stop, void* context);
/* 1 once the process is ending with every other thread already ended by
 * the system (Windows' ExitProcess); always 0 on Linux. */
QHB_PLATFORM_API int qhb_process_ending(void);

#if !defined(_WIN32)
/* ---- What the platform layer verified about each descriptor (Linux) ----
 * One byte per descriptor number, read without a lock. CloseHandle of any
 * module forgets a descriptor, so a number the system reuses is verified
 * afresh by every module alike. */
#define QHB_DESCRIPTOR_EVENT 1u        /* a verified eventfd */
#define QHB_DESCRIPTOR_MANUAL_RESET 2u /* made manual-reset by this layer */
#define QHB_DESCRIPTOR_FOUND_FULL 4u   /* a write to it was found waiting on a full counter */

/* 0 for a descriptor nothing is known of. */
QHB_PLATFORM_API uint32_t qhb_descriptor_flags(int fd);
/* Replaces what is known; 0 when no entry could be made (memory, range). */
QHB_PLATFORM_API int qhb_descriptor_set(int fd, uint32_t flags);
QHB_PLATFORM_API void qhb_descriptor_forget(int fd);

/* ---- eventfd calls that return whatever a peer does (Linux) -------------
 * See eventfd_guard.cpp. Each returns 0 or an errno value. */
#define QHB_EVENTFD_BEST 0     /* RWF_NOWAIT where the kernel honours it, the watchdog elsewhere */
#define QHB_EVENTFD_NOWAIT 1   /* RWF_NOWAIT only (a test asks for one way) */
#define QHB_EVENTFD_WATCHDOG 2 /* a plain call under the watchdog only */

/* Adds one to the counter; 0 also when the counter was at its ceiling (the
 * event is set already, as Windows' SetEvent would find it). */
QHB_PLATFORM_API int qhb_eventfd_add_one(int fd, int how);
/* Takes the whole count; EAGAIN when there was none (or another reader took it). */
QHB_PLATFORM_API int qhb_eventfd_take(int fd, int how);
/* Bit 1: the kernel honours RWF_NOWAIT for eventfd reads; bit 2: for writes. */
QHB_PLATFORM_API uint32_t qhb_eventfd_nowait_support(void);

/* A bridge opened or closed: while any is open the watchdog looks at the
 * calls in flight every 10 ms; with none it sleeps until a call starts. */
QHB_PLATFORM_API void qhb_watch_hold(void);
QHB_PLATFORM_API void qhb_watch_release(void);

/* What the watchdog has done, for tests and the bench: rescues of writes
 * (a full counter read), of reads (a count written), and its wake-ups. */
typedef struct qhb_watch_counts {
  uint64_t writes_rescued;
  uint64_t reads_rescued;
  uint64_t wakeups;
  uint32_t holders;
  uint32_t polling;
} qhb_watch_counts;
QHB_PLATFORM_API void qhb_watch_get_counts(qhb_watch_counts* out);
#endif

#ifdef __cplusplus
}
#endif

#endif /* QHB_PLATFORM_LIBRARY_H */
