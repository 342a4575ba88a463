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

export interface RttSessionOptions {
  /** The endpoint: an IPv4 literal such as "192.0.2.7". Required. */
  remoteAddr: string;
  /**
   * The endpoint's TCP port, for the statistics of the host's own connection
   * to it: taken as ToUint32, then its low 16 bits; 0 (the default) is none.
   */
  remotePort?: number;
  /**
   * "estats": only the statistics of the host's own connection (needs
   * remotePort); "icmp": only ICMP echo; anything else ("auto", the default):
   * statistics first, echo for good once they cannot be had.
   */
  method?: 'auto' | 'estats' | 'icmp' | string;
  /** Pause between sampling cycles in ms; default 500, at least 100. */
  pollIntervalMs?: number;
  /** Time to wait for an echo reply in ms; default 200, clamped to 50..5000. */
  icmpTimeoutMs?: number;
}

/**
 * Round-trip-time probe toward one IPv4 endpoint, measured by a native
 * sampling thread of its own. Every member returns at once with what the
 * thread published last; none waits for a measurement except `stop`.
 */
export class RttSession {
  constructor(options: RttSessionOptions);
  /** The latest stored round trip in whole ms (0 is a sample), or null before the first. */
  read(): number | null;
  /** Ends the sampling thread and closes the ICMP handle; idempotent. Values stay readable. */
  stop(): void;
  /** Sampling cycles begun (the 5 s start-up phase of "auto" and "estats" counts none). */
  attempts(): number;
  /** Samples stored; never more than attempts() read right after it. */
  successes(): number;
  /** Win32 or IP status code of the latest failure (1168: no own connection, 11010: echo timed out); 0 after a sample. */
  lastError(): number;
  /** The probe of the latest stored sample; "none" before the first. */
  sourceMode(): 'icmp' | 'estats' | 'none';
}
