// Whether the process is ending (see platform.h): exit() runs its handlers
// while every other thread still runs, so they always have threads to stop.
#include "platform/platform.h"

namespace qhb::platform {

bool OtherThreadsEndedByExit() { return false; }

}  // namespace qhb::platform
