// The ES module entry: the same objects as the CommonJS entry, as named
// exports (and the whole exports object as the default).
import entry from './index.js';

export const {
  HotBridgeSession,
  createSession,
  RttSession,
  createBridgeObjects,
  spawnPeer,
  HotBridgeWaiter,
  HotBridgeLoopSession,
  HotBridgePeer,
  layout,
  readPacket,
  answerSlot,
  statusCodes,
  rttErrorCodes,
  describeStatus,
  describeRttError,
  errorCodes,
} = entry;
export default entry;
