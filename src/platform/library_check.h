// The check each module makes when it starts: that the platform library it
// was bound to is the one it was built for, and the process's only one.
#pragma once

#include <string>

namespace qhb::platform {

// Empty when it is; else one line that says what is loaded instead, for
// the module's start to throw.
std::string PlatformLibraryMismatch();

namespace detail {

// The file of the platform library this module was bound to, for the
// message (each platform's library_check.cpp).
std::string BoundLibraryPath();

// What else is wrong with the library this module was bound to, beyond its
// ABI number, in one line; empty when nothing is. Windows: an import it
// lacks (which Wine loads anyway), a second library of its name loaded.
std::string BoundLibraryProblem();

}  // namespace detail

}  // namespace qhb::platform
