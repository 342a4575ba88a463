// The record of sched_setattr(2) and sched_getattr(2), in the kernel's layout
// (its first version, which every kernel with these calls takes). The
// system's own header for it clashes with the C library's sched_param.
#pragma once

#include <cstdint>

namespace qhb::platform {

struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;  // SCHED_OTHER 0, SCHED_BATCH 3, ...
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtimeNs;
  std::uint64_t deadlineNs;
  std::uint64_t periodNs;
};
constexpr std::uint32_t kSchedAttrSize = 48;
static_assert(sizeof(SchedAttr) == kSchedAttrSize);

}  // namespace qhb::platform
