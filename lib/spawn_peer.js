'use strict';
// spawnPeer: makes the bridge's objects, starts the peer with its own copies
// of them, and builds the host's HotBridgeSession over the host's copies.
//
// How the peer gets them. Linux: as descriptors 3 to 8, extra entries of
// spawn's stdio, which the child gets as its own descriptors while the host's
// stay close-on-exec. Windows: as inherited handles under the host's values;
// they are inheritable only while spawn runs (Node starts every child with
// handle inheritance on, so anything inheritable at that moment goes along).
//
// How the peer learns the values: always in environment variables (the
// QHB_*_HANDLE names below, which the C peer library reads with
// qhb_handles_from_env), because they reach any program without touching its
// own arguments; and, for peers that take handles as flags (such as the
// reference peer), through placeholders in `args` that are replaced by the
// peer's values.
const { spawn } = require('child_process');

// The order of the inherited entries (Linux descriptors 3 to 8), which is
// also the order of peekHandles' values.
const HANDLES = [
  { placeholder: '{mapping}', env: 'QHB_MAPPING_HANDLE' },
  { placeholder: '{asyncInject}', env: 'QHB_ASYNC_INJECT_HANDLE' },
  { placeholder: '{slot0.packetReady}', env: 'QHB_SLOT0_PACKET_READY_HANDLE' },
  { placeholder: '{slot0.resultReady}', env: 'QHB_SLOT0_RESULT_READY_HANDLE' },
  { placeholder: '{slot1.packetReady}', env: 'QHB_SLOT1_PACKET_READY_HANDLE' },
  { placeholder: '{slot1.resultReady}', env: 'QHB_SLOT1_RESULT_READY_HANDLE' },
];
const MAPPING_SIZE = { placeholder: '{mappingSize}', env: 'QHB_MAPPING_SIZE' };
const FIRST_INHERITED_FD = 3;

// The arguments that name the handles in the reference peer's flags.
const PEER_HANDLE_FLAGS = Object.freeze([
  '--mapping', '{mapping}', '--mapping-size', '{mappingSize}', '--async-inject', '{asyncInject}',
  '--slot0', '{slot0.packetReady},{slot0.resultReady}', '--slot1', '{slot1.packetReady},{slot1.resultReady}',
]);

// The standard streams the caller chose, as an array of three.
function standardStreams(stdio) {
  if (stdio === undefined) return ['pipe', 'pipe', 'pipe'];
  if (typeof stdio === 'string') return [stdio, stdio, stdio];
  if (Array.isArray(stdio) && stdio.length <= 3) {
    return [0, 1, 2].map((i) => (stdio[i] === undefined || stdio[i] === null ? 'pipe' : stdio[i]));
  }
  throw new TypeError('spawnPeer: stdio may name the three standard streams only');
}

function replacePlaceholders(arg, values) {
  if (typeof arg !== 'string') throw new TypeError('spawnPeer: every argument must be a string');
  return arg.replace(/\{[A-Za-z0-9.]+\}/g, (name) => (name in values ? values[name] : name));
}

function createSpawnPeer({ HotBridgeSession, createBridgeObjects, setInheritable, peekHandles }) {
  const isWindows = process.platform === 'win32';

  // spawnPeer(command, [args], { mappingSize, returnObjects, ...spawnOptions }) ->
  //   Promise of { session, child }, or with returnObjects of { objects,
  //   child }: the host's set, its handles unread, for the caller to build
  //   its own side (a waiter in a worker: objects.toOptions()).
  return async function spawnPeer(command, args, options) {
    if (!Array.isArray(args)) {
      options = args;
      args = [];
    }
    if (options === undefined || options === null) options = {};
    if (typeof options !== 'object') throw new TypeError('spawnPeer: options must be an object');
    const { mappingSize, stdio, env, returnObjects = false, ...spawnOptions } = options;
    if (spawnOptions.detached) throw new TypeError('spawnPeer: a detached peer is not supported');
    const streams = standardStreams(stdio);

    const objects = createBridgeObjects(mappingSize === undefined ? {} : { mappingSize });
    let session;
    if (!returnObjects) {
      try {
        // The session takes every handle over as it reads it; whatever it
        // did not read is closed here.
        session = new HotBridgeSession(objects);
      } finally {
        objects.close();
      }
    }
    // What owns the host's copies until the peer has started.
    const hostSide = returnObjects ? objects : session;

    let child;
    try {
      const hostValues = peekHandles(objects);
      const peerValues = isWindows
        ? hostValues.map(String)
        : hostValues.map((_, i) => String(FIRST_INHERITED_FD + i));
      const named = { [MAPPING_SIZE.placeholder]: String(objects.mappingSize) };
      const peerEnv = { ...(env === undefined ? process.env : env), [MAPPING_SIZE.env]: String(objects.mappingSize) };
      HANDLES.forEach((handle, i) => {
        named[handle.placeholder] = peerValues[i];
        peerEnv[handle.env] = peerValues[i];
      });
      const peerArgs = args.map((arg) => replacePlaceholders(arg, named));
      const peerStdio = isWindows ? streams : streams.concat(hostValues.map(Number));

      if (isWindows) setInheritable(objects, true);
      try {
        child = spawn(command, peerArgs, { ...spawnOptions, env: peerEnv, stdio: peerStdio });
      } finally {
        if (isWindows) setInheritable(objects, false);
      }
      await new Promise((resolve, reject) => {
        const onSpawn = () => {
          child.off('error', onError);
          resolve();
        };
        const onError = (error) => {
          child.off('spawn', onSpawn);
          reject(error);
        };
        child.once('spawn', onSpawn);
        child.once('error', onError);
      });
    } catch (error) {
      hostSide.close();
      throw error;
    }
    // A peer that dies must not take the host along: writing to its closed
    // stdin would otherwise raise an unhandled 'error'.
    if (child.stdin) child.stdin.on('error', () => {});
    return returnObjects ? { objects, child } : { session, child };
  };
}

module.exports = { createSpawnPeer, PEER_HANDLE_FLAGS };
