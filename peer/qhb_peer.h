/* qhb_peer.h: the hot bridge as a peer process sees it, in C99.
 *
 * One header and one source file (qhb_peer.c), for Windows and Linux, usable
 * from C and C++. The layout macros and the inline barrier functions below
 * are the protocol's one definition: the add-on and its reference peer take
 * their offsets and barriers from here too.
 *
 * THE REGION (offsets in bytes from the start of the mapping, little-endian)
 *
 *   0x00000  region header, 64 bytes           free for the peer and the host's JS
 *   0x00040  slot 0: 96-byte header + 393,216-byte body
 *   0x600A0  slot 1: the same
 *   0xC0100  end of a region that holds both slots whole
 *
 *   slot header, from the slot's start:
 *     +0   u64 generation   change marker of the packet in the slot
 *     +8   u32 packetLength \  the reference agreement (see below); the
 *     +12  u32 resultLength /  host's native side never reads them
 *     +27  u8  slotState    1 ready, 2 claimed, 3 answered, 4 dropped
 *     other bytes           free
 *   slot body: the packet at +0, the result at +0x30000 (reference agreement)
 *
 *   The host serves a slot only when its header lies whole in the mapping:
 *   slot 0 needs a mapping of at least 160 bytes, slot 1 at least 393,472.
 *
 * THE EVENTS (auto-reset; the host never resets them)
 *
 *   packet-ready of slot i   the peer sets it, the host's watcher waits on it
 *   result-ready of slot i   the host sets it (answered or dropped), the peer waits
 *   async-inject             the host's signalAsyncInject() sets it
 *
 * PUBLISHING A PACKET INTO SLOT i (the order matters; qhb_peer_publish does 2-5)
 *
 *   1. Own the slot: its state is not 1, and nobody works on it any more (in
 *      the reference agreement: the previous packet's result-ready fired).
 *   2. Write the packet and the header fields of your agreement.
 *   3. Full barrier; store a generation different from the one the slot held
 *      while it was last ready; full barrier.
 *   4. Store slotState = 1; full barrier (qhb_publish_header does 3 and 4).
 *   5. Set slot i's packet-ready event. State 1 must be stored before the
 *      event is set: a wake-up that finds another state is discarded, and the
 *      packet is then found only by the watcher's sweep, up to 250 ms later.
 *
 * GETTING THE ANSWER
 *
 *   Wait on slot i's result-ready event, then read slotState after a full
 *   barrier (qhb_read_state). 1: a stale wake-up (a signal left from before,
 *   or one set without taking the packet): nobody has claimed the packet, so
 *   wait again for the time left (qhb_peer_wait_result does). 4: the host
 *   dropped the packet unanswered (its notice could not be delivered, as when
 *   its JavaScript environment ends). Anything else: the JavaScript side
 *   answered (the reference agreement stores 3 and puts the result at body
 *   +0x30000, its length at +12).
 *
 * NO CALL WAITS ON THE HOST (Linux; see docs/protocol.md)
 *
 *   The host shares each eventfd's open file description, so it can clear
 *   O_NONBLOCK on it at any time; no call here relies on the flag. A wait is
 *   poll, then preadv2 with RWF_NOWAIT; setting an event is one write, which
 *   a guard thread of this library rescues should the host hold the counter
 *   full. A round trip costs the peer 3 system calls: the write, the poll
 *   and the read.
 *
 * HOW THE HANDLES ARRIVE (see the package's spawnPeer)
 *
 *   A value is a handle value on Windows and a descriptor number on Linux,
 *   valid in this process. A 32-bit peer of a 64-bit host takes the same
 *   values: Windows keeps handle values within 32 bits so that 32- and 64-bit
 *   processes can share them (duplicated or inherited). spawnPeer puts them into the environment under the
 *   QHB_ENV_* names below (qhb_handles_from_env reads them) and, where the
 *   peer's arguments hold placeholders, onto its command line
 *   (qhb_handles_from_args reads the reference peer's flags). On Windows it
 *   puts the handles into this process once it runs, so their values are not
 *   known when it starts: QHB_ENV_CHANNEL names a pipe that hands them over,
 *   and both functions read it when it is there (the handle variables and
 *   flags then read "channel").
 */
#ifndef QHB_PEER_H
#define QHB_PEER_H

#include <stddef.h>
#include <stdint.h>

/* ---- layout ---- */
#define QHB_REGION_HEADER_SIZE 0x40u
#define QHB_SLOT_COUNT 2u
#define QHB_SLOT_HEADER_SIZE 0x60u
#define QHB_SLOT_BODY_SIZE 0x60000u
#define QHB_SLOT_STRIDE (QHB_SLOT_HEADER_SIZE + QHB_SLOT_BODY_SIZE)                 /* 0x60060 */
#define QHB_REGION_SIZE (QHB_REGION_HEADER_SIZE + QHB_SLOT_COUNT * QHB_SLOT_STRIDE) /* 0xC0100 */
#define QHB_SLOT_OFFSET(slot) (QHB_REGION_HEADER_SIZE + QHB_SLOT_STRIDE * (size_t)(slot))
#define QHB_MAPPING_SIZE_FOR_SLOT_HEADER(slot) (QHB_SLOT_OFFSET(slot) + QHB_SLOT_HEADER_SIZE)

#define QHB_GENERATION_OFFSET 0u
#define QHB_SLOT_STATE_OFFSET 27u

#define QHB_STATE_READY 1u
#define QHB_STATE_CLAIMED 2u
#define QHB_STATE_DROPPED 4u

/* The reference agreement between the host's JavaScript and the reference
 * peers; the add-on never reads these, another peer may agree otherwise. */
#define QHB_PACKET_LENGTH_OFFSET 8u
#define QHB_RESULT_LENGTH_OFFSET 12u
#define QHB_PACKET_OFFSET 0u
#define QHB_RESULT_OFFSET 0x30000u
#define QHB_MAX_PACKET_BYTES (QHB_RESULT_OFFSET - QHB_PACKET_OFFSET)
#define QHB_MAX_RESULT_BYTES (QHB_SLOT_BODY_SIZE - QHB_RESULT_OFFSET)
#define QHB_STATE_ANSWERED 3u

/* ---- environment names spawnPeer sets (decimal values) ---- */
#define QHB_ENV_MAPPING "QHB_MAPPING_HANDLE"
#define QHB_ENV_MAPPING_SIZE "QHB_MAPPING_SIZE"
#define QHB_ENV_ASYNC_INJECT "QHB_ASYNC_INJECT_HANDLE"
#define QHB_ENV_SLOT0_PACKET_READY "QHB_SLOT0_PACKET_READY_HANDLE"
#define QHB_ENV_SLOT0_RESULT_READY "QHB_SLOT0_RESULT_READY_HANDLE"
#define QHB_ENV_SLOT1_PACKET_READY "QHB_SLOT1_PACKET_READY_HANDLE"
#define QHB_ENV_SLOT1_RESULT_READY "QHB_SLOT1_RESULT_READY_HANDLE"
/* Windows: the name of a pipe from which the host's spawnPeer hands over the
 * six values once it has put the handles into this process. */
#define QHB_ENV_CHANNEL "QHB_HANDLES_CHANNEL"
/* The host's process id. Windows: the channel's server must be that process.
 * Both: the waits watch it and answer QHB_HOST_GONE once the host process has
 * ended (optional on Linux; spawnPeer sets it). */
#define QHB_ENV_HOST_PID "QHB_HOST_PID"

/* ---- barriers and atomic accesses to a slot header ----
 * Sequentially consistent. The host's C++ side calls these same functions
 * (src/hot_bridge/layout.h), so both ends build one set of barriers. */
#if defined(__GNUC__) || defined(__clang__)
#define QHB_INLINE static __inline__
QHB_INLINE void qhb_full_barrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
QHB_INLINE uint8_t qhb_load_state(const uint8_t* header) {
  return __atomic_load_n(header + QHB_SLOT_STATE_OFFSET, __ATOMIC_SEQ_CST);
}
QHB_INLINE void qhb_store_state(uint8_t* header, uint8_t state) {
  __atomic_store_n(header + QHB_SLOT_STATE_OFFSET, state, __ATOMIC_SEQ_CST);
}
QHB_INLINE void qhb_store_generation(uint8_t* header, uint64_t generation) {
  __atomic_store_n((uint64_t*)(void*)(header + QHB_GENERATION_OFFSET), generation, __ATOMIC_SEQ_CST);
}
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_ARM64) || defined(_M_IX86))
#include <intrin.h>
#define QHB_INLINE static __inline
/* What MSVC's own std::atomic does for these sizes and orders. */
QHB_INLINE void qhb_full_barrier(void) {
#if defined(_M_ARM64)
  __dmb(_ARM64_BARRIER_ISH);
#elif defined(_M_X64)
  _ReadWriteBarrier();
  __faststorefence();
#else
  /* x86: a locked instruction is a full barrier; this one works on a local. */
  volatile long guard = 0;
  _ReadWriteBarrier();
  (void)_InterlockedOr(&guard, 0);
  _ReadWriteBarrier();
#endif
}
QHB_INLINE uint8_t qhb_load_state(const uint8_t* header) {
#if defined(_M_ARM64)
  return __ldar8((volatile unsigned __int8*)(header + QHB_SLOT_STATE_OFFSET));
#else
  uint8_t state = *(volatile const uint8_t*)(header + QHB_SLOT_STATE_OFFSET);
  _ReadWriteBarrier();
  return state;
#endif
}
QHB_INLINE void qhb_store_state(uint8_t* header, uint8_t state) {
  _InterlockedExchange8((volatile char*)(header + QHB_SLOT_STATE_OFFSET), (char)state);
}
QHB_INLINE void qhb_store_generation(uint8_t* header, uint64_t generation) {
  volatile __int64* target = (volatile __int64*)(void*)(header + QHB_GENERATION_OFFSET);
#if defined(_M_IX86)
  /* x86 has no 64-bit exchange: compare-exchange (cmpxchg8b) until it takes.
   * A torn first read only costs one more round. */
  __int64 seen = *target;
  for (;;) {
    const __int64 prior = _InterlockedCompareExchange64(target, (__int64)generation, seen);
    if (prior == seen) break;
    seen = prior;
  }
#else
  _InterlockedExchange64(target, (__int64)generation);
#endif
}
#else
#error "qhb_peer.h needs GCC, Clang or MSVC (x64, x86, ARM64) for its atomic operations"
#endif

/* Steps 3 and 4 of publishing, after the packet has been written. */
QHB_INLINE void qhb_publish_header(uint8_t* header, uint64_t generation) {
  qhb_full_barrier();
  qhb_store_generation(header, generation);
  qhb_full_barrier();
  qhb_store_state(header, (uint8_t)QHB_STATE_READY);
  qhb_full_barrier();
}

/* slotState after a full barrier: what the host last published. */
QHB_INLINE uint8_t qhb_read_state(const uint8_t* header) {
  qhb_full_barrier();
  return qhb_load_state(header);
}

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the peer library (qhb_peer.c) ---- */

/* Values of the six handles, valid in this process, and the mapping's size. */
typedef struct qhb_peer_handles {
  uint64_t mapping;
  uint64_t mapping_size;
  uint64_t async_inject;
  uint64_t packet_ready[QHB_SLOT_COUNT];
  uint64_t result_ready[QHB_SLOT_COUNT];
  uint64_t host_pid; /* the host's process id, 0 when not known: see qhb_peer_open */
} qhb_peer_handles;

typedef struct qhb_peer {
  qhb_peer_handles handles;
  uint8_t* view;                       /* the mapping, mapping_size bytes */
  uint64_t generation[QHB_SLOT_COUNT]; /* last generation published per slot */
  uint64_t host;                       /* what the waits watch of the host process, 0: nothing */
} qhb_peer;

/* Results. Each has its message in qhb_result_text. QHB_ERROR: the system
 * call named by qhb_last_error_text failed with the code qhb_last_error
 * gives (GetLastError on Windows, errno on Linux). The refusals of
 * qhb_peer_check (QHB_NOT_A_MAPPING to QHB_NOT_AN_EVENT): the QHB_ENV_*
 * name of the value refused is qhb_last_error_text, and nothing was
 * changed. */
enum {
  QHB_OK = 0,
  QHB_TIMEOUT = 1,
  QHB_HOST_GONE = 2,          /* a wait: the host process has ended (see qhb_peer_open) */
  QHB_BAD_ARGUMENT = -1,      /* missing, or not strict decimal (no sign, space, prefix or leading 0) */
  QHB_ERROR = -2,             /* a system call failed */
  QHB_NOT_A_MAPPING = -3,     /* Linux: not a regular file open for reading and writing; Windows: not a section */
  QHB_MAPPING_TOO_SMALL = -4, /* the mapping object is smaller than mapping_size */
  QHB_MAPPING_UNSEALED = -5,  /* Linux: not sealed against shrinking and cannot take the seal */
  QHB_NOT_AN_EVENT = -6,      /* Linux: not an eventfd; Windows: not an event */
  QHB_NO_CHANNEL = -7         /* Windows: the host's channel named in QHB_ENV_CHANNEL gave no values */
};

/* The message of a result, such as "the mapping is smaller than its mapping size". */
const char* qhb_result_text(int result);

/* Fills `out` from the QHB_ENV_* variables, or, on Windows where the
 * environment names the host's channel (QHB_ENV_CHANNEL), the six handle
 * values from that channel and the size from QHB_ENV_MAPPING_SIZE.
 * QHB_BAD_ARGUMENT when one is missing or not strict decimal; QHB_NO_CHANNEL
 * when the channel gave none. */
int qhb_handles_from_env(qhb_peer_handles* out);

/* The line the host's channel carries, from the `length` bytes at `bytes`:
 * the six values in strict decimal, in the order mapping, async-inject,
 * slot 0 packet-ready, slot 0 result-ready, slot 1 packet-ready, slot 1
 * result-ready, each followed by one space, the last by the newline that
 * ends the range. QHB_OK with `values` filled, else QHB_NO_CHANNEL with
 * `values` untouched. Reads nothing outside the range; on every platform. */
int qhb_parse_channel_line(const char* bytes, size_t length, uint64_t values[6]);

/* Fills `out` from the flags --mapping H --mapping-size N --async-inject H
 * --slot0 P,R --slot1 P,R anywhere in argv; other arguments are skipped.
 * Where the environment names the host's channel, the values come from it
 * instead, as for qhb_handles_from_env, whatever the flags say. */
int qhb_handles_from_args(qhb_peer_handles* out, int argc, char** argv);

/* Checks, without opening or changing anything, that the values name what
 * they must: the mapping a shared-memory object of at least mapping_size
 * bytes that cannot shrink under a view (Linux: a regular file open for
 * reading and writing, sealed against shrinking or able to take the seal;
 * Windows: a section), and each event an event (Linux: an eventfd). */
int qhb_peer_check(const qhb_peer_handles* handles);

/* Checks the values (qhb_peer_check), then maps the region and takes the six
 * handles over (qhb_peer_close closes them). They stop being inheritable
 * here, so that the peer's own children do not get them; on Linux the
 * mapping is sealed against shrinking and the events made non-blocking
 * (which no call relies on), and the first open peer of the process starts
 * the library's guard thread (it scans every 10 ms while a peer is open).
 * With handles->host_pid set (QHB_ENV_HOST_PID), every wait also watches the
 * host process (Linux: a pidfd, taken only when the number is this
 * process's parent or holds the mapping open, so a reused number is never
 * watched; Windows: the process handle) and answers QHB_HOST_GONE at once
 * when it has ended; a signal set before still counts first.
 * On a failure every flag changed is as it was before. */
int qhb_peer_open(qhb_peer* peer, const qhb_peer_handles* handles);

/* Creates the objects in this process (a sealed memfd and eventfds on Linux,
 * a pagefile-backed section and unnamed events on Windows, none inheritable)
 * and opens them, for a peer that hands them to the host itself. */
int qhb_peer_create(qhb_peer* peer, uint64_t mapping_size);

/* A slot's header and body, or NULL when its header does not lie whole in
 * the mapping. */
uint8_t* qhb_slot_header(const qhb_peer* peer, unsigned slot);
uint8_t* qhb_slot_body(const qhb_peer* peer, unsigned slot);

/* Steps 3 to 5 for a packet already written by your own agreement: the next
 * generation, state 1, the packet-ready event. Setting an event returns
 * whatever the host does: on Linux one write, which the library's guard
 * thread ends within about 20 ms if the host holds the counter full (the
 * event is then set, as a full counter already meant); see docs/protocol.md. */
int qhb_peer_announce(qhb_peer* peer, unsigned slot);

/* Steps 2 to 5 in the reference agreement: the packet and its length, the
 * result length cleared, then qhb_peer_announce. */
int qhb_peer_publish(qhb_peer* peer, unsigned slot, const void* packet, uint32_t length);

/* The same for a packet already written at the slot's packet area (body
 * +QHB_PACKET_OFFSET): its length, the result length cleared, then
 * qhb_peer_announce. */
int qhb_peer_publish_in_place(qhb_peer* peer, unsigned slot, uint32_t length);

/* The longest packet the slot takes in the reference agreement: its packet
 * area as far as it lies in the mapping (0 for a slot outside it). */
uint32_t qhb_peer_packet_room(const qhb_peer* peer, unsigned slot);

/* Waits up to timeout_ms (UINT32_MAX: for ever) for slot's result-ready
 * event. QHB_OK with *state the slot's state (QHB_STATE_DROPPED: dropped
 * unanswered), QHB_TIMEOUT, or QHB_HOST_GONE. A wake-up that finds the packet still ready
 * (state 1) is stale and the wait goes on. The time-out holds whatever the
 * host does to the event: on Linux poll, then a read that cannot wait. */
int qhb_peer_wait_result(qhb_peer* peer, unsigned slot, uint32_t timeout_ms, uint8_t* state);

/* The result of the reference agreement and, in *length, the length stored
 * at header +12. NULL (with *length still the stored length) when that
 * length is above what the result area holds (QHB_MAX_RESULT_BYTES, or less
 * where the mapping ends sooner): the host wrote a length it cannot have
 * answered, and a clipped result would pass for a whole one. */
const uint8_t* qhb_peer_result(const qhb_peer* peer, unsigned slot, uint32_t* length);

/* The slot's state after a full barrier (0 for a slot outside the mapping). */
uint8_t qhb_peer_slot_state(const qhb_peer* peer, unsigned slot);

/* Sets the async-inject event (the host side's signalAsyncInject sets it for
 * the peer; a peer sets it only where its agreement says so). Waits on it:
 * qhb_peer_wait_async_inject. */
int qhb_peer_set_async_inject(qhb_peer* peer);
int qhb_peer_wait_async_inject(qhb_peer* peer, uint32_t timeout_ms);

/* Unmaps the region and closes the six handles; idempotent. */
void qhb_peer_close(qhb_peer* peer);

/* The code and the call of the last QHB_ERROR on this thread. */
unsigned long qhb_last_error(void);
const char* qhb_last_error_text(void);

#ifdef __cplusplus
}
#endif

#endif /* QHB_PEER_H */
