// A typed CommonJS consumer, checked with tsc --strict and not run.
import bridge = require('quorvelle-hot-bridge');

const probe = new bridge.RttSession({ remoteAddr: '127.0.0.1', remotePort: 443, method: 'estats' });
const latest: number | null = probe.read();
probe.stop();

const session: bridge.HotBridgeSession = new bridge.HotBridgeSession({
  mappingSize: bridge.layout.regionSize,
  mappingHandle: 1n,
  asyncInjectReadyEventHandle: 2n,
  slotHandles: [
    { packetReadyEventHandle: 3n, resultReadyEventHandle: 4n },
    { packetReadyEventHandle: 5n, resultReadyEventHandle: 6n },
  ],
});
session.close();

export = { latest };
