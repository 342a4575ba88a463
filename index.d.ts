// Types of the JavaScript surface of quorvelle-hot-bridge. They use Node's
// own types (ChildProcess, AbortSignal, Symbol.dispose): install @types/node.
/// <reference types="node" />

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
 *
 * Every member throws TypeError "Illegal invocation" when called with a
 * `this` that is not a session.
 */
export class HotBridgeSession {
  /**
   * Maps the region and takes over the handles.
   *
   * @throws {TypeError} "HotBridgeSession requires one options object" unless
   *   given exactly one object; "A number was expected" when `mappingSize` is
   *   not a number; "mappingSize must be a positive integer"; "<key> must be
   *   a bigint" and "<key> must be a positive 64-bit handle" for each handle;
   *   "slotHandles must be an array"; "slotHandles must have exactly two
   *   entries"; "slot handle entry must be an object". The handles are then
   *   still the caller's.
   * @throws {Error} "MapViewOfFile failed (win32=N)" and "CreateEventW failed
   *   (win32=N)" when the system refuses: the session took the handles and
   *   closes them when it is collected.
   */
  constructor(options: HotBridgeSessionOptions);
  /**
   * A new ArrayBuffer over the whole shared region, without copying. Every
   * buffer handed out is detached by `close()` (its byteLength becomes 0).
   *
   * @throws {Error} "hot bridge mapping is closed" after `close()`; in a host
   *   that refuses external ArrayBuffers, "hot bridge: this host does not
   *   allow external ArrayBuffers; use HotBridgeWaiter's
   *   readRegion/writeRegion".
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
   *
   * @throws {TypeError} "start requires slot-ready and status callbacks"
   *   unless given exactly two functions.
   * @throws {Error} "hot bridge session already started" on a second call;
   *   "hot bridge session is closed" after `close()`; "ResetEvent failed
   *   (win32=N)"; "hot bridge watcher thread could not be started".
   */
  start(onSlotReady: (slot: number, ageMs: number) => void, onStatus: (code: number) => void): void;
  /**
   * Takes the packet in the slot by swapping its state byte from 1 (ready)
   * to 2 (claimed); true if this call took it. False for a slot that is not
   * ready, outside the mapping, or once the session is closed.
   *
   * @throws {RangeError} "slot index out of range" for 2 or more (after
   *   ToUint32: -1 is out of range).
   * @throws {TypeError} "claimSlot requires a slot index" unless given
   *   exactly one number.
   */
  claimSlot(slot: number): boolean;
  /**
   * Full memory barrier, then sets the slot's result-ready event, so the
   * peer sees everything written into the region before the call. The state
   * byte is left as JavaScript wrote it.
   *
   * @throws {RangeError} "slot index out of range" for 2 or more and after
   *   `close()`.
   * @throws {TypeError} "signalResult requires a slot index" unless given
   *   exactly one number.
   * @throws {Error} "SetEvent failed (win32=N)".
   */
  signalResult(slot: number): void;
  /**
   * Sets the peer's async-inject event, after a full memory barrier.
   *
   * @throws {Error} "async inject event handle is closed" after `close()`;
   *   "SetEvent failed (win32=N)".
   */
  signalAsyncInject(): void;
  /**
   * Stops and joins the watcher, releases the view and every handle;
   * idempotent. Notices queued before it are still delivered afterwards
   * (claimSlot then answers false).
   */
  close(): void;
}

/**
 * Same as `new HotBridgeSession(options)`, with the same errors; further
 * arguments are ignored.
 */
export function createSession(options: HotBridgeSessionOptions): HotBridgeSession;

/**
 * The same options, errors and ownership of handles as `HotBridgeSession`,
 * without a watcher thread: the calling thread waits for the peer itself.
 * Meant for a worker thread; `waitSlot` blocks its thread.
 */
export class HotBridgeWaiter {
  constructor(options: HotBridgeSessionOptions);
  /**
   * The index (0 or 1) of a ready slot, or -1 when none became ready within
   * `timeoutMs`. Reads both state bytes first, then waits on both
   * packet-ready events (consuming the signal; a signal that finds no slot
   * ready waits again). Claims nothing. `timeoutMs`: whole milliseconds;
   * 0 looks once and never blocks (nor spins); negative, Infinity or 2^32-1
   * and above wait without end. `spinMicroseconds` (at most 1000; larger values are
   * clamped) watches the state bytes that long before blocking, only when
   * the process may run on more than one CPU. Returns -1 at once while the
   * thread's environment is stopping (worker.terminate(), process.exit()).
   * TypeError "waitSlot requires a timeout in milliseconds" for a timeout
   * that is not a number or NaN, "spinMicroseconds must be a number";
   * Error "hot bridge waiter is closed" after `close()`.
   */
  waitSlot(timeoutMs: number, spinMicroseconds?: number): number;
  /** As `HotBridgeSession.claimSlot`. */
  claimSlot(slot: number): boolean;
  /** As `HotBridgeSession.signalResult`. */
  signalResult(slot: number): void;
  /** As `HotBridgeSession.signalAsyncInject`. */
  signalAsyncInject(): void;
  /**
   * As `HotBridgeSession.getMappingBuffer`. In a host that refuses external
   * ArrayBuffers (Electron's memory cage) it throws Error "hot bridge: this
   * host does not allow external ArrayBuffers; use HotBridgeWaiter's
   * readRegion/writeRegion" (so does the session's).
   */
  getMappingBuffer(): ArrayBuffer;
  /**
   * Copies `target.byteLength` bytes of the region from `offset` into
   * `target`. A plain copy: no barrier, the state byte untouched (the
   * protocol's ordering stays with `claimSlot` and `signalResult`).
   * RangeError naming the offset and length when the bytes would not lie
   * inside the mapping (nothing copied); TypeError for another target;
   * Error "hot bridge waiter is closed" after `close()`.
   */
  readRegion(offset: number, target: ArrayBufferView): void;
  /** Copies `source` into the region at `offset`; otherwise as `readRegion`. */
  writeRegion(offset: number, source: ArrayBufferView): void;
  /** Releases the view and every handle; idempotent. */
  close(): void;
  /** `close()`, at the end of a `using` block. */
  [Symbol.dispose](): void;
}

/**
 * A `HotBridgeSession` served by this thread's own event loop: the same
 * options, errors, ownership of handles, callbacks and announcement rules,
 * without a watcher thread. On Linux the loop itself waits on the
 * packet-ready events (two wake-ups per round trip); on Windows one thread
 * per session waits on them and wakes the loop (docs/platform.md). Also has
 * `HotBridgeWaiter`'s `readRegion` and `writeRegion` (Error "hot bridge
 * session is closed" after `close()`).
 */
export class HotBridgeLoopSession {
  constructor(options: HotBridgeSessionOptions);
  /**
   * As `HotBridgeSession.start`, plus `options.spinMicroseconds` (at most
   * 1000; 0, the default, spins never): after `onSlotReady` returns having
   * answered with `signalResult`, the state bytes are watched that long for
   * the next packet before the loop goes back to waiting, only when the
   * process may run on more than one CPU. An exception thrown by a callback
   * is the process's uncaught exception. No callback runs after `close()`.
   * TypeError "start requires slot-ready and status callbacks", "start
   * options must be an object", "spinMicroseconds must be a number"; Error
   * "hot bridge session already started", "hot bridge session is closed",
   * and an Error when the loop cannot watch the events.
   */
  start(
    onSlotReady: (slot: number, ageMs: number) => void,
    onStatus: (code: number) => void,
    options?: { spinMicroseconds?: number },
  ): void;
  claimSlot(slot: number): boolean;
  signalResult(slot: number): void;
  signalAsyncInject(): void;
  getMappingBuffer(): ArrayBuffer;
  readRegion(offset: number, target: ArrayBufferView): void;
  writeRegion(offset: number, source: ArrayBufferView): void;
  close(): void;
  /** `close()`, at the end of a `using` block. */
  [Symbol.dispose](): void;
}

/** The region's layout as the peer library defines it (peer/qhb_peer.h): offsets and sizes in bytes, and the slot state values. */
export interface HotBridgeLayout {
  readonly regionHeaderSize: number;
  readonly slotCount: number;
  readonly slotHeaderSize: number;
  readonly slotBodySize: number;
  readonly slotStride: number;
  readonly regionSize: number;
  readonly generationOffset: number;
  readonly slotStateOffset: number;
  /** Slot header offsets of the packet's and the result's lengths (u32, little-endian). */
  readonly packetLengthOffset: number;
  readonly resultLengthOffset: number;
  /** Slot body offsets of the packet and result areas. */
  readonly packetOffset: number;
  readonly resultOffset: number;
  readonly maxPacketBytes: number;
  readonly maxResultBytes: number;
  readonly stateReady: number;
  readonly stateClaimed: number;
  /** What the host stores when it answered (the reference agreement). */
  readonly stateAnswered: number;
  /** What the host's watcher stores when it dropped the packet unanswered. */
  readonly stateDropped: number;
}

/** The region's layout (frozen); `HotBridgePeer.layout` is the same object. */
export const layout: HotBridgeLayout;

/**
 * The peer's end of the bridge, in JavaScript: the C peer library
 * (peer/qhb_peer.c) underneath, with its checks of the handles, barriers and
 * state changes. It takes over the handles of its options as a session does,
 * one owner per value (closing them in `close()` or when collected); a
 * refused construction takes none.
 */
export class HotBridgePeer {
  /**
   * The same options as `HotBridgeSession`, with the same TypeErrors; the
   * handles must be valid in this process (the peer's copies).
   *
   * @throws {Error} "<key> belongs to another session or waiter" for a value
   *   another owner in the process holds; "HotBridgePeer: <key> refused:
   *   <reason>" when the C peer library's checks refuse a value (a mapping
   *   smaller than `mappingSize`, an event that is not one, ...);
   *   "HotBridgePeer: <call> failed (win32=N)" (Linux: "(errno=N)") when a
   *   system call fails. None is then taken or closed.
   */
  constructor(options: HotBridgeSessionOptions & { hostPid?: number });
  /**
   * In a process started by `spawnPeer`: the handle values it put into the
   * QHB_*_HANDLE and QHB_MAPPING_SIZE environment variables, or on Windows
   * handed over through the pipe named in QHB_HANDLES_CHANNEL, and the
   * host's process id from QHB_HOST_PID as `hostPid` (the waits then watch
   * the host process, see `waitResult`).
   *
   * @throws {Error} when one of them is missing or not a positive number, or
   *   when the channel gives no values.
   */
  static fromEnvironment(): HotBridgePeer;
  /** The package's `layout`. */
  static readonly layout: HotBridgeLayout;
  /** As `HotBridgeSession.getMappingBuffer`; Error "hot bridge peer is closed" after `close()`. */
  getMappingBuffer(): ArrayBuffer;
  /** As `HotBridgeWaiter.readRegion`. */
  readRegion(offset: number, target: ArrayBufferView): void;
  /** As `HotBridgeWaiter.writeRegion`. */
  writeRegion(offset: number, source: ArrayBufferView): void;
  /** Where the slot's packet area begins in the region (write the packet there, then `publish`). */
  packetOffset(slot: number): number;
  /** Where the slot's result area begins in the region. */
  resultOffset(slot: number): number;
  /**
   * The result length the host stored (slot header +12).
   *
   * @throws {RangeError} when it is above what the result area holds in the mapping.
   */
  resultLength(slot: number): number;
  /** The slot's state byte, read after a full barrier; 0 for a slot outside the mapping. */
  slotState(slot: number): number;
  /**
   * Publishes the `length` bytes already written at `packetOffset(slot)`:
   * the packet's length, the result length cleared, a new generation and
   * state 1 with the protocol's barriers, then the packet-ready event.
   *
   * @throws {Error} "slot N is not free: ..." while the slot's last packet
   *   awaits its result or the slot holds a packet nobody has claimed.
   * @throws {RangeError} "slot index out of range"; a length that does not
   *   fit the packet area; a slot whose header lies outside the mapping.
   */
  publish(slot: number, length: number): void;
  /**
   * For a packet of the peer's own agreement, written however it likes: a
   * new generation and state 1 with the protocol's barriers, then the
   * packet-ready event; no length field is touched. The same errors as
   * `publish` but the length's.
   */
  announce(slot: number): void;
  /**
   * Waits for the slot's result-ready event on the calling thread (meant for
   * a worker thread). Returns the slot's state read after it (`stateAnswered`
   * by the reference agreement, `stateDropped` when the host dropped the
   * packet), -1 when `timeoutMs` passed (the packet still awaits its
   * result), or -2 at once when the host process has ended (with `hostPid`).
   * A wake-up that finds the packet still ready is stale and the wait goes on. `timeoutMs` as in `HotBridgeWaiter.waitSlot`; `spinMicroseconds`
   * (at most 1000) looks at the event without blocking that long first, only
   * when the process may run on more than one CPU. Returns -1 at once while
   * the thread's environment is stopping.
   *
   * @throws {Error} "slot N has no published packet awaiting its result";
   *   "slot N already has a result() pending"; "hot bridge peer is closed".
   */
  waitResult(slot: number, timeoutMs: number, spinMicroseconds?: number): number;
  /**
   * The same wait on a native thread, for the main thread: resolves with the
   * state, -1 after `timeoutMs` (default: no end), or -2 when the host
   * process has ended. A pending result keeps
   * the event loop alive; `close()` rejects it with Error "hot bridge peer
   * is closed" unless its answer had already arrived.
   */
  result(slot: number, timeoutMs?: number): Promise<number>;
  /** Sets the async-inject event, after a full memory barrier. */
  signalAsyncInject(): void;
  /**
   * Waits for the async-inject event (the host's `signalAsyncInject()`); false after `timeoutMs`.
   *
   * @throws {Error} "waitAsyncInject: the host process has ended" (with `hostPid`).
   */
  waitAsyncInject(timeoutMs: number): boolean;
  /** Stops the result threads, unmaps the region (detaching its buffers) and closes every handle; idempotent. */
  close(): void;
  /** `close()`, at the end of a `using` block. */
  [Symbol.dispose](): void;
}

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
   * statistics first, echo for good once they cannot be had. (At run time
   * any other string is taken as "auto".)
   */
  method?: 'auto' | 'estats' | 'icmp';
  /** Pause between sampling cycles in ms; default 500, at least 100. */
  pollIntervalMs?: number;
  /** Time to wait for an echo reply in ms; default 200, clamped to 50..5000. */
  icmpTimeoutMs?: number;
}

/**
 * Round-trip-time probe toward one IPv4 endpoint, measured by a native
 * sampling thread of its own. Every member returns at once with what the
 * thread published last; none waits for a measurement except `stop`.
 * Members throw nothing but TypeError "Illegal invocation" when called with
 * a `this` that is not a session.
 */
export class RttSession {
  /**
   * Starts the sampling thread. Wrongly typed optional keys count as missing.
   *
   * @throws {TypeError} "RttSession: options object required";
   *   "RttSession: remoteAddr required"; "RttSession: remoteAddr is not a
   *   valid IPv4 literal"; "RttSession: method='estats' requires remotePort".
   * @throws {Error} "RttSession: IcmpCreateFile failed (win32=N)" with
   *   method "icmp"; "RttSession: the sampling thread could not be started
   *   (reason)".
   */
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

/**
 * A mapping and five auto-reset events made in this process, in the shape
 * HotBridgeSession's options take. The set owns the six handles until the
 * first HotBridgeSession or HotBridgeWaiter built from its values takes them
 * over; a later one is refused. Reading a value hands nothing over.
 */
export interface BridgeObjects extends HotBridgeSessionOptions {
  readonly mappingSize: number;
  readonly mappingHandle: Handle;
  readonly asyncInjectReadyEventHandle: Handle;
  readonly slotHandles: [SlotHandles, SlotHandles];
  /** Closes every handle the set still owns; idempotent. Later reads of them throw. */
  close(): void;
  /**
   * Gives every handle up at once, as plain options (no getters) that can be
   * posted to a worker thread: the set owns none afterwards, and the first
   * session or waiter given them takes them over. Error "<key> is closed"
   * after `close()`; Error "<key> no longer belongs to these objects" when a
   * session or waiter took one, or after an earlier `toOptions()`.
   */
  toOptions(): HotBridgeSessionOptions;
  /** `close()`, at the end of a `using` block. */
  [Symbol.dispose](): void;
}

/**
 * Makes the bridge's objects in this process (Linux: a memfd sealed against
 * shrinking and eventfds; Windows: a pagefile-backed section and unnamed
 * events; none inheritable). `mappingSize` defaults to 0xC0100. Handles the
 * set still owns are closed by `close()` or when the set is collected.
 */
export function createBridgeObjects(options?: { mappingSize?: number }): BridgeObjects;

export interface SpawnPeerOptions extends Omit<import('node:child_process').SpawnOptions, 'stdio' | 'detached'> {
  /** Bytes of the mapping; default 0xC0100. */
  mappingSize?: number;
  /**
   * Resolve to `{ objects, child }`, the host's objects, still the owner of
   * their handles, instead of building a session over them: for a host that serves
   * its peer otherwise (a `HotBridgeWaiter` in a worker: `objects.toOptions()`).
   */
  returnObjects?: boolean;
  /** Leave the session (or the objects) open when the peer exits; by default they close then. */
  keepOpen?: boolean;
  /**
   * Aborted before or while the peer starts: the promise rejects with an
   * AbortError and everything made is closed. Aborted later: the child is
   * killed and emits 'error' (an AbortError), as with `spawn`, and the
   * session closes.
   */
  signal?: AbortSignal;
  /** The three standard streams only (default: three pipes). */
  stdio?:
    | import('node:child_process').IOType
    | Array<import('node:child_process').IOType | 'ipc' | number | null | undefined | import('node:stream').Stream>;
}

/**
 * Makes the objects, starts the peer with its own copies (Linux: inherited
 * as descriptors 3 to 8; Windows: never inheritable, duplicated into the
 * peer once it runs), tells it their values in QHB_*_HANDLE environment
 * variables and through placeholders in `args` ({mapping}, {mappingSize},
 * {asyncInject}, {slot0.packetReady}, {slot0.resultReady},
 * {slot1.packetReady}, {slot1.resultReady}; on Windows they read "channel"
 * and the values come through the pipe named in QHB_HANDLES_CHANNEL, which
 * the C peer library reads), and resolves once the child has started (on
 * Windows once it has also taken its values from that pipe, or exited
 * without asking). On a failure the session is closed and the promise
 * rejects. On Windows `shell` is refused: the peer must be the process
 * spawnPeer starts.
 */
/** What spawnPeer resolves to: disposing it closes the host's side and ends the child. */
export interface SpawnedPeer {
  child: import('node:child_process').ChildProcess;
  /** Closes the session (or the objects) and kills the child if it still runs. */
  [Symbol.dispose](): void;
  /** The same, then waits for the child's exit. */
  [Symbol.asyncDispose](): Promise<void>;
}
export interface SpawnedPeerSession extends SpawnedPeer {
  session: HotBridgeSession;
}
export interface SpawnedPeerObjects extends SpawnedPeer {
  objects: BridgeObjects;
}

export function spawnPeer(
  command: string,
  args: readonly string[],
  options: SpawnPeerOptions & { returnObjects: true },
): Promise<SpawnedPeerObjects>;
export function spawnPeer(
  command: string,
  options: SpawnPeerOptions & { returnObjects: true },
): Promise<SpawnedPeerObjects>;
export function spawnPeer(
  command: string,
  args?: readonly string[],
  options?: SpawnPeerOptions,
): Promise<SpawnedPeerSession>;
export function spawnPeer(command: string, options?: SpawnPeerOptions): Promise<SpawnedPeerSession>;

/** What the host's helpers work on: a session or a waiter. */
export type HostBridge = HotBridgeSession | HotBridgeWaiter;

/**
 * The packet in `slot` (claim it first): a Uint8Array over the region itself
 * (valid until the slot is answered), or a copy where the host refuses
 * external buffers (a waiter's readRegion). Null when the peer's length
 * exceeds `layout.maxPacketBytes` or the mapping: answer such a slot with
 * `answerSlot(bridge, slot, null, { state: layout.stateDropped })`.
 *
 * @throws {RangeError} code ERR_QHB_INVALID_ARG for a slot other than 0 or 1.
 */
export function readPacket(bridge: HostBridge, slot: number): Uint8Array | null;

export interface AnswerOptions {
  /** The state byte to store; default `layout.stateAnswered`. */
  state?: number;
  /** Set the slot's result-ready event (`signalResult`); default true. */
  signal?: boolean;
}

/**
 * Answers `slot`: copies `result` into the result area, stores its length
 * and the state byte, then signals the result.
 *
 * @throws {RangeError} code ERR_QHB_PACKET_TOO_LONG for a result longer than
 *   `layout.maxResultBytes` (nothing written); code ERR_QHB_INVALID_ARG for a
 *   slot other than 0 or 1.
 * @throws {TypeError} code ERR_QHB_INVALID_ARG for a result of another type.
 */
export function answerSlot(
  bridge: HostBridge,
  slot: number,
  result: ArrayBufferView | ArrayBuffer | null,
  options?: AnswerOptions,
): void;

/** A code's name (null for one the table does not hold) and what it means, in one line. */
export interface CodeMeaning {
  readonly name: string | null;
  readonly meaning: string;
}

/** The codes `onStatus` gets, by name. */
export const statusCodes: Readonly<{ QUEUE_FULL: 15; CLOSING: 16; WAIT_FAILED: 4294967295 }>;
/** Name and meaning of an `onStatus` code. */
export function describeStatus(code: number): CodeMeaning;
/** The codes `RttSession.lastError()` holds, by name (Win32 error codes and IP status values). */
export const rttErrorCodes: Readonly<
  Record<
    | 'SUCCESS'
    | 'TOO_MANY_OPEN_FILES'
    | 'ACCESS_DENIED'
    | 'INVALID_HANDLE'
    | 'NOT_ENOUGH_MEMORY'
    | 'NOT_SUPPORTED'
    | 'INVALID_PARAMETER'
    | 'INSUFFICIENT_BUFFER'
    | 'NOT_FOUND'
    | 'IP_BUF_TOO_SMALL'
    | 'IP_DEST_NET_UNREACHABLE'
    | 'IP_DEST_HOST_UNREACHABLE'
    | 'IP_DEST_PROT_UNREACHABLE'
    | 'IP_DEST_PORT_UNREACHABLE'
    | 'IP_NO_RESOURCES'
    | 'IP_BAD_OPTION'
    | 'IP_HW_ERROR'
    | 'IP_PACKET_TOO_BIG'
    | 'IP_REQ_TIMED_OUT'
    | 'IP_BAD_REQ'
    | 'IP_BAD_ROUTE'
    | 'IP_TTL_EXPIRED_TRANSIT'
    | 'IP_TTL_EXPIRED_REASSEM'
    | 'IP_PARAM_PROBLEM'
    | 'IP_SOURCE_QUENCH'
    | 'IP_OPTION_TOO_BIG'
    | 'IP_BAD_DESTINATION'
    | 'IP_DEST_UNREACHABLE'
    | 'IP_GENERAL_FAILURE',
    number
  >
>;
/** Name and meaning of a `lastError()` code. */
export function describeRttError(code: number): CodeMeaning;

/**
 * The `code` of each error the package raises beyond the add-on's own: its
 * JavaScript's, and the native errors of `createBridgeObjects`,
 * `HotBridgeWaiter`, `HotBridgeLoopSession`, `HotBridgePeer` and `spawnPeer`'s
 * hand-over. (`HotBridgeSession`'s and `RttSession`'s errors have none.)
 */
export const errorCodes: Readonly<{
  /** An argument, option or value read is not what the call takes. */
  invalidArgument: 'ERR_QHB_INVALID_ARG';
  /** Closed, closing, or not in the state the call needs. */
  invalidState: 'ERR_QHB_INVALID_STATE';
  /** A system call failed (see {@link QhbSystemError}), or a thread or memory was refused. */
  systemError: 'ERR_QHB_SYSTEM_ERROR';
  /** A packet or result length beyond the area of its slot. */
  packetTooLong: 'ERR_QHB_PACKET_TOO_LONG';
  /** The host refuses what the call needs (external buffers, its event loop). */
  unsupportedHost: 'ERR_QHB_UNSUPPORTED_HOST';
  noBinary: 'ERR_QHB_NO_BINARY';
  bundled: 'ERR_QHB_BUNDLED';
}>;

/** One of the `code`s of {@link errorCodes}. */
export type ErrorCode = (typeof errorCodes)[keyof typeof errorCodes];

/**
 * An `ERR_QHB_SYSTEM_ERROR` of a failed system call carries the number its
 * message shows, under the same name: `win32` (a Win32 error code; on Linux
 * as the platform layer maps errno), `errno` (`HotBridgePeer`'s calls on
 * Linux) or `uv` (libuv's status, `HotBridgeLoopSession.start`).
 */
export interface QhbSystemError extends Error {
  code: 'ERR_QHB_SYSTEM_ERROR';
  win32?: number;
  errno?: number;
  uv?: number;
}
