/* The process's one record of handle owners (handle_owners.h), in the
 * platform library: every module of the process reaches the same record
 * through these functions. Each call is serialised by the library's lock. */
#ifndef QHB_HANDLE_OWNERS_H
#define QHB_HANDLE_OWNERS_H

#include "platform/library/qhb_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  QHB_OWNERS_TAKEN = 0,    /* nobody's, or already the taker's */
  QHB_OWNERS_FROM_SET = 1, /* a set's: *from_set names it */
  QHB_OWNERS_REFUSED = -1, /* another holder's: nothing changed */
  QHB_OWNERS_FAILED = -2   /* no memory to record it: nothing changed */
};

/* A new owner; 0 when none could be made. */
QHB_PLATFORM_API uint64_t qhb_owners_new(int is_set);
/* Records a handle just made as the set's: 1, or 0 when out of memory. */
QHB_PLATFORM_API int qhb_owners_adopt(uint64_t set, uint64_t value);
QHB_PLATFORM_API int qhb_owners_take(uint64_t holder, uint64_t value, uint64_t* from_set);
/* 1 when the set it came from is gone and the value is still the holder's. */
QHB_PLATFORM_API int qhb_owners_give_back(uint64_t holder, uint64_t value, uint64_t from_set);
/* 1 when `owner` owned the value, which is then forgotten and closed with
 * close_value, under the lock: no other owner can record the number in the
 * instant between the two. */
QHB_PLATFORM_API int qhb_owners_close(uint64_t owner, uint64_t value, void (*close_value)(uint64_t value));
/* The set gives `count` values up at once, to be nobody's until a holder
 * takes them: `count`, or the index of the first value the set does not own
 * (nothing changed). */
QHB_PLATFORM_API uint32_t qhb_owners_release(uint64_t set, const uint64_t* values, uint32_t count);
QHB_PLATFORM_API void qhb_owners_retire(uint64_t set);

#ifdef __cplusplus
}
#endif

#endif /* QHB_HANDLE_OWNERS_H */
