// The ABI number the library was built with (see qhb_platform.h), which
// each module compares with its own when it starts.
#include "platform/library/qhb_platform.h"

extern "C" QHB_PLATFORM_API uint32_t qhb_platform_abi(void) { return QHB_PLATFORM_ABI; }
