/* A peer on the C peer library that publishes one packet into slot 0 and
 * waits for its answer in waits of 1.5 s, printing one line per wait:
 * "timeout S" (S: the slot's state then), "state S" (answered or dropped)
 * or "host-gone". It ends after "state" or "host-gone", or after 20 waits.
 * Started by spawnPeer: the handles and QHB_HOST_PID from the environment. */
#include <stdio.h>

#include "qhb_peer.h"

int main(void) {
  qhb_peer_handles handles;
  qhb_peer peer;
  int i;
  if (qhb_handles_from_env(&handles) != QHB_OK || qhb_peer_open(&peer, &handles) != QHB_OK) return 2;
  if (qhb_peer_publish(&peer, 0, "wait", 4) != QHB_OK) return 3;
  for (i = 0; i < 20; ++i) {
    uint8_t state = 0;
    const int r = qhb_peer_wait_result(&peer, 0, 1500, &state);
    if (r == QHB_TIMEOUT) {
      printf("timeout %u\n", (unsigned)qhb_peer_slot_state(&peer, 0));
      fflush(stdout);
      continue;
    }
    if (r == QHB_OK) printf("state %u\n", (unsigned)state);
    if (r == QHB_HOST_GONE) printf("host-gone\n");
    fflush(stdout);
    qhb_peer_close(&peer);
    return r == QHB_OK || r == QHB_HOST_GONE ? 0 : 4;
  }
  qhb_peer_close(&peer);
  return 5;
}
