#pragma once

#include "win32.h"

namespace qhb::platform {

// The Win32 code that Windows gives for the failure an errno value names.
DWORD Win32FromErrno(int error);

}  // namespace qhb::platform
