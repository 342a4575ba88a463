// A watch of a stop on Windows: nothing of the platform's waits there can be
// ended (the echo is synchronous), so a watch records nothing.
#include "platform/stop_wait.h"

namespace qhb::platform {

StopWait::Watch::Watch(StopWait& stop) { (void)stop; }

StopWait::Watch::~Watch() = default;

StopWait* StopWait::Watched() { return nullptr; }

}  // namespace qhb::platform
