// The check each module makes when it starts: that the platform library it
// was bound to is the one it was built for, and the process's only one.
#pragma once

#include <string>

namespace qhb::platform {

// Empty when it is; else one line that says what is loaded instead, for
// the module's start to throw.
std::string PlatformLibraryMismatch();

}  // namespace qhb::platform
