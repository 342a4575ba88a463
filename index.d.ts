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
  /**
   * Starts the watcher thread, which announces every slot the peer marks
   * ready: at once on its packet-ready event, and again 8 ms or more after
   * each notice until the slot is claimed. `onSlotReady(slot, ageMs)` gets
   * the slot (0 or 1) and the milliseconds since the watcher decided on that
   * notice; `onStatus(code)` gets 15 for a notice refused by a full queue (it
   * is retried), or the Node-API status or wait result (4294967295) that
   * ended the watcher. Both run on the JavaScript thread with `undefined` as
   * `this`. A started session keeps the event loop alive until `close()`.
   * Throws TypeError unless given exactly two functions, Error "hot bridge
   * session already started" on a second call, Error "hot bridge session is
   * closed" after `close()`.
   */
  start(onSlotReady: (slot: number, ageMs: number) => void, onStatus: (code: number) => void): void;
  /**
   * Takes the packet in the slot by swapping its state byte from 1 (ready)
   * to 2 (claimed); true if this call took it. False for a slot that is not
   * ready, outside the mapping, or once the session is closed. RangeError
   * "slot index out of range" for 2 or more (after ToUint32: -1 is out of
   * range); TypeError unless given exactly one number.
   */
  claimSlot(slot: number): boolean;
  /**
   * Full memory barrier, then sets the slot's result-ready event, so the
   * peer sees everything written into the region before the call. The state
   * byte is left as JavaScript wrote it. RangeError "slot index out of
   * range" for 2 or more and after `close()`; TypeError unless given exactly
   * one number.
   */
  signalResult(slot: number): void;
  /** Sets the peer's async-inject event, after a full memory barrier. */
  signalAsyncInject(): void;
  /**
   * Stops and joins the watcher, releases the view and every handle;
   * idempotent. Notices queued before it are still delivered afterwards
   * (claimSlot then answers false).
   */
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
