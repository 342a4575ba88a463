/* qhb_peer.h: the hot bridge as a peer process sees it, in C99.
 *
 * One header and one source file (qhb_peer.c), for Windows and Linux, usable
 * from C and C++. The layout macros and the inline barrier functions below
 * are the protocol's one definition: the add-on and its reference peer take
 * their offsets from here too.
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
 *   barrier (qhb_read_state). 4: the host dropped the packet unanswered (its
 *   notice could not be delivered, as when its JavaScript environment ends).
 *   Anything else: the JavaScript side answered (the reference agreement
 *   stores 3 and puts the result at body +0x30000, its length at +12).
 *
 * HOW THE HANDLES ARRIVE (see the package's spawnPeer)
 *
 *   A value is a handle value on Windows and a descriptor number on Linux,
 *   valid in this process. spawnPeer puts them into the environment under the
 *   QHB_ENV_* names below (qhb_handles_from_env reads them) and, where the
 *   peer's arguments hold placeholders, onto its command line
 *   (qhb_handles_from_args reads the reference peer's flags).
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
#define QHB_SLOT_STRIDE (QHB_SLOT_HEADER_SIZE + QHB_SLOT_BODY_SIZE)                      /* 0x60060 */
#define QHB_REGION_SIZE (QHB_REGION_HEADER_SIZE + QHB_SLOT_COUNT * QHB_SLOT_STRIDE)      /* 0xC0100 */
#define QHB_SLOT_OFFSET(slot) (QHB_REGION_HEADER_SIZE + (size_t)(slot) * QHB_SLOT_STRIDE)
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

/* ---- barriers and atomic accesses to a slot header ----
 * Sequentially consistent, the same operations the host's C++ side uses
 * (std::atomic_thread_fence and std::atomic_ref with memory_order_seq_cst),
 * which GCC and Clang build from these same builtins; a test compares the
 * instructions of both. */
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
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_ARM64))
#include <intrin.h>
#define QHB_INLINE static __inline
/* What MSVC's own std::atomic does for these sizes and orders. */
QHB_INLINE void qhb_full_barrier(void) {
#if defined(_M_ARM64)
  __dmb(_ARM64_BARRIER_ISH);
#else
  _ReadWriteBarrier();
  __faststorefence();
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
  _InterlockedExchange64((volatile __int64*)(void*)(header + QHB_GENERATION_OFFSET), (__int64)generation);
}
#else
#error "qhb_peer.h needs GCC, Clang or MSVC (x64, ARM64) for its atomic operations"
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
} qhb_peer_handles;

typedef struct qhb_peer {
  qhb_peer_handles handles;
  uint8_t* view;                          /* the mapping, mapping_size bytes */
  uint64_t generation[QHB_SLOT_COUNT];    /* last generation published per slot */
} qhb_peer;

/* Results. QHB_ERROR: the system call named by qhb_last_error_text failed
 * with the code qhb_last_error gives (GetLastError on Windows, errno on
 * Linux). */
enum {
  QHB_OK = 0,
  QHB_TIMEOUT = 1,
  QHB_BAD_ARGUMENT = -1,
  QHB_ERROR = -2
};

/* Fills `out` from the QHB_ENV_* variables. QHB_BAD_ARGUMENT when one is
 * missing or not a positive number. */
int qhb_handles_from_env(qhb_peer_handles* out);

/* Fills `out` from the flags --mapping H --mapping-size N --async-inject H
 * --slot0 P,R --slot1 P,R anywhere in argv; other arguments are skipped. */
int qhb_handles_from_args(qhb_peer_handles* out, int argc, char** argv);

/* Maps the region and takes the six handles over (qhb_peer_close closes
 * them). They stop being inheritable here, so that the peer's own children
 * do not get them. */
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
 * generation, state 1, the packet-ready event. */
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
 * unanswered), or QHB_TIMEOUT. */
int qhb_peer_wait_result(qhb_peer* peer, unsigned slot, uint32_t timeout_ms, uint8_t* state);

/* The result of the reference agreement, its length clipped to the mapping. */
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
