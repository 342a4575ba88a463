// A typed ES module consumer, checked with tsc --strict and not run.
import {
  HotBridgeSession,
  RttSession,
  createSession,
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

export { open, rtt, source, counts };
export const sameClass: boolean = entry.RttSession === RttSession;
