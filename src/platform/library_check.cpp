// Whether the platform library a module was bound to is the one it was built
// for (see library_check.h). A second copy of the package in the process
// binds its modules to the library the first copy loaded: the same ABI
// number in the name means the same functions, and a later addition is
// refused by the loader (versioned symbols on Linux, a missing import on
// Windows). What is left to see here is a library that says another ABI
// number than its name, and what each platform's library_check.cpp finds.
#include "platform/library_check.h"

#include <cstdint>

#include "platform/platform.h"

namespace qhb::platform {

std::string PlatformLibraryMismatch() {
  const std::uint32_t abi = qhb_platform_abi();
  if (abi != QHB_PLATFORM_ABI) {
    return "the platform library " + detail::BoundLibraryPath() + " has ABI " + std::to_string(abi) + ", not " +
           std::to_string(QHB_PLATFORM_ABI) + " as its name says";
  }
  return detail::BoundLibraryProblem();
}

}  // namespace qhb::platform
