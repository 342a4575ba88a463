/* A platform library whose name says one ABI number and whose code another,
 * as a build that took its name from elsewhere than the header would be:
 * every module refuses it when it starts. */
#include "platform/library/qhb_platform.h"

QHB_PLATFORM_API uint32_t qhb_platform_abi(void) { return QHB_PLATFORM_ABI + 98; }
