'use strict';
// spawnPeer: makes the bridge's objects, starts the peer, gives it its own
// copies of them, and builds the host's HotBridgeSession over the host's.
//
// How the peer gets them. Linux: as descriptors 3 to 8, extra entries of
// spawn's stdio, which the child gets as its own descriptors while the host's
// stay close-on-exec. Windows: no handle of the bridge is ever inheritable,
// since Node starts every child with inheritance on, from any thread, and an
// inheritable handle would reach whichever child starts at that moment. Once
// the peer runs, the extras module's hand-over duplicates the six handles
// into it and passes their values through a pipe that only the peer can
// use, named in its environment (QHB_HANDLES_CHANNEL).
//
// How the peer learns the values: in environment variables (the
// QHB_*_HANDLE names below, which the C peer library reads with
// qhb_handles_from_env), because they reach any program without touching its
// own arguments; and, for peers that take handles as flags (such as the
// reference peer), through placeholders in `args` that are replaced by the
// peer's values. On Windows the values exist only once the peer runs: both
// read "channel", and the C peer library takes the values from the channel.
const { spawn } = require('node:child_process');
const { randomBytes } = require('node:crypto');
const { codes, withCode, abortError } = require('./errors');

const invalid = (message) => withCode(new TypeError(`spawnPeer: ${message}`), codes.invalidArgument);

// The order of the peer's handles: Linux descriptors 3 to 8, and the values
// on the Windows channel.
const HANDLES = [
  { placeholder: '{mapping}', env: 'QHB_MAPPING_HANDLE', get: (o) => o.mappingHandle },
  { placeholder: '{asyncInject}', env: 'QHB_ASYNC_INJECT_HANDLE', get: (o) => o.asyncInjectReadyEventHandle },
  {
    placeholder: '{slot0.packetReady}',
    env: 'QHB_SLOT0_PACKET_READY_HANDLE',
    get: (o) => o.slotHandles[0].packetReadyEventHandle,
  },
  {
    placeholder: '{slot0.resultReady}',
    env: 'QHB_SLOT0_RESULT_READY_HANDLE',
    get: (o) => o.slotHandles[0].resultReadyEventHandle,
  },
  {
    placeholder: '{slot1.packetReady}',
    env: 'QHB_SLOT1_PACKET_READY_HANDLE',
    get: (o) => o.slotHandles[1].packetReadyEventHandle,
  },
  {
    placeholder: '{slot1.resultReady}',
    env: 'QHB_SLOT1_RESULT_READY_HANDLE',
    get: (o) => o.slotHandles[1].resultReadyEventHandle,
  },
];
const MAPPING_SIZE = { placeholder: '{mappingSize}', env: 'QHB_MAPPING_SIZE' };
const FIRST_INHERITED_FD = 3;
// Windows: the environment variable naming the channel, and what the
// handle values read until the peer has taken them from it.
const CHANNEL = { env: 'QHB_HANDLES_CHANNEL', value: 'channel' };
// The host's process id, in decimal: on Windows the peer checks the
// channel's server against it, and the peer library's waits watch it to
// learn that the host has gone.
const HOST_PID = { env: 'QHB_HOST_PID' };

// The arguments that name the handles in the reference peer's flags.
const PEER_HANDLE_FLAGS = Object.freeze([
  '--mapping',
  '{mapping}',
  '--mapping-size',
  '{mappingSize}',
  '--async-inject',
  '{asyncInject}',
  '--slot0',
  '{slot0.packetReady},{slot0.resultReady}',
  '--slot1',
  '{slot1.packetReady},{slot1.resultReady}',
]);

// The standard streams the caller chose, as an array of three.
function standardStreams(stdio) {
  if (stdio === undefined) return ['pipe', 'pipe', 'pipe'];
  if (typeof stdio === 'string') return [stdio, stdio, stdio];
  if (Array.isArray(stdio) && stdio.length <= 3) {
    return [0, 1, 2].map((i) => (stdio[i] === undefined || stdio[i] === null ? 'pipe' : stdio[i]));
  }
  throw invalid('stdio may name the three standard streams only');
}

function replacePlaceholders(arg, values) {
  if (typeof arg !== 'string') throw invalid('every argument must be a string');
  return arg.replace(/\{[A-Za-z0-9.]+\}/g, (name) => (name in values ? values[name] : name));
}

// How the objects' handles reach the peer: the values it is told, what goes
// into its environment and stdio, what runs once it has started, and what
// ends the delivery (a failed spawn, the peer's exit).
function inheritedDescriptors(objects) {
  const hostValues = HANDLES.map((handle) => handle.get(objects));
  return {
    peerValues: hostValues.map((_, i) => String(FIRST_INHERITED_FD + i)),
    env: {},
    stdio: hostValues.map(Number),
    started() {},
    close() {},
  };
}

function handedOverHandles(objects, createHandOver) {
  const name = `\\\\.\\pipe\\quorvelle-hot-bridge-${process.pid}-${randomBytes(16).toString('hex')}`;
  const handOver = createHandOver(objects, name);
  let untilExit = false;
  const close = () => untilExit || handOver.close();
  return {
    peerValues: HANDLES.map(() => CHANNEL.value),
    env: { [CHANNEL.env]: name },
    stdio: [],
    // Settles once the peer has its values (or exited without asking for
    // them). A hand-over that fails rejects, and the peer is ended: it got
    // nothing. The pipe keeps its name until the peer has exited, so that no
    // other process can take the name over and answer in its place.
    async started(child) {
      // The hand-over's settling holds the event loop for nothing (a peer
      // that never asks must not keep the host alive); once the peer has
      // exited it settles within a turn, for which the loop is held here.
      let heldLoop = null;
      let settled = false;
      const holdLoop = () => {
        if (!settled && heldLoop === null) heldLoop = setInterval(() => {}, 1 << 30);
      };
      if (child.exitCode !== null || child.signalCode !== null) holdLoop();
      child.once('exit', () => {
        holdLoop();
        handOver.close();
      });
      // Output of a peer that exits meanwhile stays for the caller to read:
      // a stream with a 'readable' listener is not drained at the exit.
      const streams = [child.stdout, child.stderr].filter(Boolean);
      const hold = () => {};
      streams.forEach((stream) => stream.on('readable', hold));
      try {
        await handOver.send(child.pid);
        handOver.close();
      } catch (error) {
        untilExit = true;
        if (child.exitCode === null && child.signalCode === null) child.kill();
        throw error;
      } finally {
        settled = true;
        clearInterval(heldLoop);
        streams.forEach((stream) => stream.off('readable', hold));
      }
    },
    close,
  };
}

// Resolves once the child has started; rejects with spawn's error, or with
// an AbortError when `signal` is aborted first.
function started(child, signal) {
  return new Promise((resolve, reject) => {
    const settle = (done, value) => {
      child.off('spawn', onSpawn);
      child.off('error', onError);
      if (signal) signal.removeEventListener('abort', onAbort);
      done(value);
    };
    const onSpawn = () => settle(resolve);
    const onError = (error) => settle(reject, error);
    const onAbort = () => settle(reject, abortError(signal));
    child.once('spawn', onSpawn);
    child.once('error', onError);
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
  });
}

function isAbortSignal(value) {
  return (
    value !== null &&
    typeof value === 'object' &&
    typeof value.aborted === 'boolean' &&
    typeof value.addEventListener === 'function'
  );
}

// What spawnPeer resolves to: the host's side and the child, disposable.
// Disposing closes the host's side and ends the child; the async form
// waits for the child's exit.
function peerResult(hostSide, key, child) {
  const dispose = () => {
    hostSide.close();
    if (child.exitCode === null && child.signalCode === null) child.kill();
  };
  return {
    [key]: hostSide,
    child,
    [Symbol.dispose]: dispose,
    async [Symbol.asyncDispose]() {
      const exited =
        child.exitCode === null && child.signalCode === null
          ? new Promise((resolve) => child.once('exit', resolve))
          : null;
      dispose();
      await exited;
    },
  };
}

function createSpawnPeer({ HotBridgeSession, createBridgeObjects, createHandOver }) {
  const isWindows = process.platform === 'win32';

  // spawnPeer(command, [args], { mappingSize, returnObjects, keepOpen,
  //   signal, ...spawnOptions }) -> Promise of { session, child }, or with
  //   returnObjects of { objects, child }: the host's set, still their
  //   owner, for the caller to build its own side (a waiter in a worker:
  //   objects.toOptions()). The host's side closes when the child exits,
  //   unless keepOpen, and when `signal` is aborted.
  return async function spawnPeer(command, args, options) {
    if (!Array.isArray(args)) {
      options = args;
      args = [];
    }
    if (options === undefined || options === null) options = {};
    if (typeof options !== 'object') throw invalid('options must be an object');
    const { mappingSize, stdio, env, returnObjects = false, keepOpen = false, signal, ...spawnOptions } = options;
    if (spawnOptions.detached) throw invalid('a detached peer is not supported');
    // A shell's child would be a process the hand-over does not know.
    if (isWindows && spawnOptions.shell) throw invalid('a peer started through a shell is not supported on Windows');
    if (signal !== undefined && !isAbortSignal(signal)) throw invalid('signal must be an AbortSignal');
    const streams = standardStreams(stdio);
    // Aborted already: nothing is made.
    if (signal && signal.aborted) throw abortError(signal);

    const objects = createBridgeObjects(mappingSize === undefined ? {} : { mappingSize });
    let session;
    if (!returnObjects) {
      try {
        // The session takes all six over; if it fails, the set closes them.
        session = new HotBridgeSession(objects);
      } finally {
        objects.close();
      }
    }
    // What owns the host's copies until the peer has started.
    const hostSide = returnObjects ? objects : session;

    let child;
    let delivery;
    try {
      delivery = isWindows ? handedOverHandles(objects, createHandOver) : inheritedDescriptors(objects);
      const named = { [MAPPING_SIZE.placeholder]: String(objects.mappingSize) };
      const peerEnv = {
        ...(env === undefined ? process.env : env),
        [MAPPING_SIZE.env]: String(objects.mappingSize),
        [HOST_PID.env]: String(process.pid),
        ...delivery.env,
      };
      HANDLES.forEach((handle, i) => {
        named[handle.placeholder] = delivery.peerValues[i];
        peerEnv[handle.env] = delivery.peerValues[i];
      });
      const peerArgs = args.map((arg) => replacePlaceholders(arg, named));
      // With the signal, spawn ends the child on an abort and reports it as
      // the child's 'error', as it does for any caller.
      child = spawn(command, peerArgs, {
        ...spawnOptions,
        signal,
        env: peerEnv,
        stdio: streams.concat(delivery.stdio),
      });
      await started(child, signal);
      await delivery.started(child);
      // Aborted while the handles were handed over: still starting.
      if (signal && signal.aborted) throw abortError(signal);
    } catch (error) {
      if (delivery) delivery.close();
      hostSide.close();
      // Aborted while starting: the caller never sees this child, so its
      // 'error' (the abort spawn reports) has a listener here.
      if (child) {
        child.on('error', () => {});
        if (child.exitCode === null && child.signalCode === null) child.kill(spawnOptions.killSignal);
      }
      throw error;
    }
    // A peer that dies must not take the host along: writing to its closed
    // stdin would otherwise raise an unhandled 'error'.
    if (child.stdin) child.stdin.on('error', () => {});
    const close = () => hostSide.close();
    if (signal) {
      signal.addEventListener('abort', close, { once: true });
      child.once('exit', () => signal.removeEventListener('abort', close));
    }
    if (!keepOpen) child.once('exit', close);
    return peerResult(hostSide, returnObjects ? 'objects' : 'session', child);
  };
}

module.exports = { createSpawnPeer, PEER_HANDLE_FLAGS };
