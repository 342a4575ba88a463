// The C++ side's slot-header operations (peer_protocol.h), under the same
// signatures as barriers_c.c's.
#include "hot_bridge/peer_protocol.h"

extern "C" void barriers_publish(std::uint8_t* header, std::uint64_t generation) {
  qhb::peer::PublishPacket(header, generation);
}

extern "C" std::uint8_t barriers_read_state(const std::uint8_t* header) {
  return qhb::peer::ReadSlotState(const_cast<std::uint8_t*>(header));
}
