// A typed ES module consumer, checked with tsc --strict and not run.
import {
  HotBridgePeer,
  HotBridgeSession,
  HotBridgeWaiter,
  spawnPeer,
  RttSession,
  createSession,
  readPacket,
  answerSlot,
  describeStatus,
  describeRttError,
  rttErrorCodes,
  statusCodes,
  layout,
  errorCodes,
  type ErrorCode,
  type QhbSystemError,
  type HotBridgeSessionOptions,
  type RttSessionOptions,
} from 'quorvelle-hot-bridge';
import entry from 'quorvelle-hot-bridge';

const options: RttSessionOptions = { remoteAddr: '127.0.0.1', method: 'icmp', pollIntervalMs: 100 };
const probe = new RttSession(options);
const rtt: number | null = probe.read();
const source: 'icmp' | 'estats' | 'none' = probe.sourceMode();
const counts: number[] = [probe.attempts(), probe.successes(), probe.lastError()];
probe.stop();

// @ts-expect-error: not a probe method
new RttSession({ remoteAddr: '127.0.0.1', method: 'tcp' });

function open(bridge: HotBridgeSessionOptions): HotBridgeSession {
  const session = createSession(bridge);
  const region: ArrayBuffer = session.getMappingBuffer();
  session.start(
    (slot: number, ageMs: number) => {
      if (session.claimSlot(slot)) session.signalResult(slot);
      void ageMs;
    },
    (code: number) => void code,
  );
  session.signalAsyncInject();
  void region;
  return session;
}

// On a worker thread: the calling thread waits for the peer itself.
function serve(bridge: HotBridgeSessionOptions): void {
  const waiter = new HotBridgeWaiter(bridge);
  const slot: number = waiter.waitSlot(100, 50);
  if (slot >= 0 && waiter.claimSlot(slot)) {
    const header = new Uint8Array(16);
    waiter.readRegion(0, header);
    waiter.signalResult(slot);
  }
  waiter.close();
}

// A peer in JavaScript, in a process spawnPeer started.
async function publishOne(): Promise<number> {
  const peer = HotBridgePeer.fromEnvironment();
  const view = new Uint8Array(peer.getMappingBuffer());
  view.set([1, 2, 3], peer.packetOffset(0));
  peer.publish(0, 3);
  const state: number = await peer.result(0, 1000);
  const answered: boolean = state === HotBridgePeer.layout.stateAnswered && peer.resultLength(0) > 0;
  peer.close();
  return answered ? peer.waitResult.length : -1;
}

// The host's objects for a worker's waiter.
async function forWorker(): Promise<HotBridgeSessionOptions> {
  const { objects, child } = await spawnPeer('./peer', [], { returnObjects: true });
  child.kill();
  return objects.toOptions();
}

// The host's helpers, the codes, and what closes itself.
async function answerWithHelpers(): Promise<string> {
  const controller = new AbortController();
  const {
    session,
    child,
    [Symbol.asyncDispose]: dispose,
  } = await spawnPeer('./peer', {
    signal: controller.signal,
    keepOpen: true,
  });
  session.start(
    (slot) => {
      if (!session.claimSlot(slot)) return;
      const packet: Uint8Array | null = readPacket(session, slot);
      if (packet === null) answerSlot(session, slot, null, { state: layout.stateDropped });
      else answerSlot(session, slot, packet, { signal: true });
    },
    (code) => void describeStatus(code).meaning,
  );
  const full: 15 = statusCodes.QUEUE_FULL;
  const name: string | null = describeRttError(rttErrorCodes.NOT_FOUND).name;
  void child.pid;
  await dispose();
  return `${full} ${name}`;
}

// An error's code, narrowed to the system call's number.
function failedCall(error: unknown): number | undefined {
  const code: ErrorCode | undefined = (error as { code?: ErrorCode }).code;
  if (code !== errorCodes.systemError) return undefined;
  return (error as QhbSystemError).win32 ?? (error as QhbSystemError).errno;
}

export { open, serve, rtt, source, counts, publishOne, forWorker, answerWithHelpers, failedCall };
export const sameClass: boolean = entry.RttSession === RttSession;
