/* The C peer library's slot-header operations, as functions of their own, so
 * that their instructions can be compared with the C++ side's
 * (barriers_cpp.cpp, compare_barriers.js). */
#include "qhb_peer.h"

void barriers_publish(uint8_t* header, uint64_t generation) { qhb_publish_header(header, generation); }

uint8_t barriers_read_state(const uint8_t* header) { return qhb_read_state(header); }
