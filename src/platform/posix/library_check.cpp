// The platform library a module was bound to, on Linux: named through the
// dynamic loader. Nothing else is left to see here: the loader refuses a
// library that lacks a versioned function the module needs.
#include "platform/library_check.h"

#include <dlfcn.h>

#include "platform/platform.h"

namespace qhb::platform::detail {

std::string BoundLibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&qhb_platform_abi), &info) == 0 || info.dli_fname == nullptr) {
    return "the platform library";
  }
  return info.dli_fname;
}

std::string BoundLibraryProblem() { return std::string(); }

}  // namespace qhb::platform::detail
