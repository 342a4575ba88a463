// A watch of a stop on Linux: the platform layer's waits on the watching
// thread (an ICMP echo's) find it through Watched and hook their wake to it.
#include "platform/stop_wait.h"

namespace qhb::platform {

namespace {

thread_local StopWait* watched = nullptr;

}  // namespace

StopWait::Watch::Watch(StopWait& stop) : previous_(watched) { watched = &stop; }

StopWait::Watch::~Watch() { watched = previous_; }

StopWait* StopWait::Watched() { return watched; }

}  // namespace qhb::platform
