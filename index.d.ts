// Types of the JavaScript surface of quorvelle-hot-bridge.

/** Handle values are Win32 handles (descriptors on Linux) carried as BigInt. */
export type Handle = bigint;

export interface SlotHandles {
  /** The peer sets it after it published a packet into the slot (auto-reset). */
  packetReadyEventHandle: Handle;
  /** Set by the host when the slot's result is ready, or when the slot is dropped. */
  resultReadyEventHandle: Handle;
}

export interface HotBridgeSessionOptions {
  /** Bytes to map from offset 0; converted to unsigned 32 bits, must be above 0. */
  mappingSize: number;
  /** The peer's file-mapping object (on Linux: a sealable memfd open read-write). */
  mappingHandle: Handle;
  /** The peer's event that tells it an asynchronous injection is waiting. */
  asyncInjectReadyEventHandle: Handle;
  /** Exactly two entries, slot 0 then slot 1. */
  slotHandles: [SlotHandles, SlotHandles];
}

/**
 * One peer process, one shared region with two slots. The session takes over
 * every handle in its options and closes them in `close()` (or when it is
 * collected); the caller must not close them.
 */
export class HotBridgeSession {
  constructor(options: HotBridgeSessionOptions);
  /**
   * A new ArrayBuffer over the whole shared region, without copying. Every
   * buffer handed out is detached by `close()` (its byteLength becomes 0).
   */
  getMappingBuffer(): ArrayBuffer;
  /** Sets the peer's async-inject event, after a full memory barrier. */
  signalAsyncInject(): void;
  /** Releases the view and every handle; idempotent. */
  close(): void;
}

/** Same as `new HotBridgeSession(options)`; further arguments are ignored. */
export function createSession(options: HotBridgeSessionOptions): HotBridgeSession;

/**
 * Round-trip-time probe. Not available yet: constructing it throws
 * Error "RttSession is not available yet" until the probe is built.
 */
export class RttSession {
  constructor(options: object);
  read(): number | null;
  stop(): void;
  attempts(): number;
  successes(): number;
  lastError(): number;
  sourceMode(): 'icmp' | 'estats' | 'none';
}
