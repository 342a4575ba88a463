/* The function a later version of the platform library adds, in a version
 * node of its own (CMakeLists.txt appends the node to the library's map). */
#include "platform/library/qhb_platform.h"

QHB_PLATFORM_API uint32_t qhb_copies_addition(void);

QHB_PLATFORM_API uint32_t qhb_copies_addition(void) { return 0x5eed; }
