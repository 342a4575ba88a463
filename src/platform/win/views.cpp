// Whether a view just mapped is wholly usable (see platform.h).
#include "platform/platform.h"

namespace qhb::platform {

bool ViewWhollyCommitted(const void* base, std::size_t bytes) {
  constexpr DWORD kWritable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  const auto* at = static_cast<const unsigned char*>(base);
  const auto* const end = at + bytes;
  // VirtualQuery describes one run of pages of equal state at a time.
  while (at < end) {
    MEMORY_BASIC_INFORMATION run;
    if (VirtualQuery(at, &run, sizeof run) != sizeof run) return false;
    if (run.State != MEM_COMMIT || (run.Protect & kWritable) == 0 || (run.Protect & PAGE_GUARD) != 0) {
      return false;
    }
    at = static_cast<const unsigned char*>(run.BaseAddress) + run.RegionSize;
  }
  return true;
}

}  // namespace qhb::platform
