'use strict';
// The reference peer (tools/peer) in its own process, over the resources of
// makeBridgeResources(), and the JavaScript side of the reference agreement
// between them (peer/qhb_peer.h).
//
// The peer inherits the mapping and the events as a real peer started by the
// host would: on Linux as descriptors placed at fixed numbers (3 and up) and
// named on its command line; on Windows as inheritable handles, named by
// value. It answers each command with one JSON line; see tools/peer/peer.cpp.
const path = require('node:path');
const readline = require('node:readline');

const { layout } = require('../../../lib/layout');
const { releaseDir, extrasPath, isWindows, spawnChild, inheritedBy, fixture } = require('./helpers');

const PEER_PATH = path.join(releaseDir, isWindows ? 'qhb_peer.exe' : 'qhb_peer');
// The same commands served by a HotBridgePeer in a Node.js process.
const JS_PEER_PATH = fixture('js_peer.js');

const WAIT_OBJECT_0 = 0;
const WAIT_TIMEOUT = 258;

function slotOffset(slot) {
  return layout.regionHeaderSize + slot * layout.slotStride;
}

function bodyOffset(slot) {
  return slotOffset(slot) + layout.slotHeaderSize;
}

// The packet the peer published into `slot` of `view` (a Uint8Array over the
// session's mapping buffer), as a copy.
function readPacket(view, slot) {
  const data = new DataView(view.buffer, view.byteOffset, view.byteLength);
  const length = data.getUint32(slotOffset(slot) + layout.packetLengthOffset, true);
  const start = bodyOffset(slot) + layout.packetOffset;
  return Buffer.from(view.subarray(start, start + length));
}

// The JavaScript side's answer: the result bytes, their length and the
// answered state, all in place; signalResult publishes them.
function writeResult(view, slot, bytes, state = layout.stateAnswered) {
  const data = new DataView(view.buffer, view.byteOffset, view.byteLength);
  view.set(bytes, bodyOffset(slot) + layout.resultOffset);
  data.setUint32(slotOffset(slot) + layout.resultLengthOffset, bytes.length, true);
  view[slotOffset(slot) + layout.slotStateOffset] = state;
}

// What the peer's echo command expects: the packet copied to the result.
function answerEcho(view, slot) {
  const data = new DataView(view.buffer, view.byteOffset, view.byteLength);
  const length = data.getUint32(slotOffset(slot) + layout.packetLengthOffset, true);
  const start = bodyOffset(slot) + layout.packetOffset;
  view.copyWithin(bodyOffset(slot) + layout.resultOffset, start, start + length);
  data.setUint32(slotOffset(slot) + layout.resultLengthOffset, length, true);
  view[slotOffset(slot) + layout.slotStateOffset] = layout.stateAnswered;
}

// The same answer through a waiter's copy accessors, for hosts where the
// region cannot be handed to JavaScript as a buffer.
function answerEchoByCopy(waiter, slot) {
  const header = new Uint8Array(layout.slotHeaderSize);
  waiter.readRegion(slotOffset(slot), header);
  const length = new DataView(header.buffer).getUint32(layout.packetLengthOffset, true);
  const packet = new Uint8Array(length);
  waiter.readRegion(bodyOffset(slot) + layout.packetOffset, packet);
  waiter.writeRegion(bodyOffset(slot) + layout.resultOffset, packet);
  const lengthField = new DataView(new ArrayBuffer(4));
  lengthField.setUint32(0, length, true);
  waiter.writeRegion(slotOffset(slot) + layout.resultLengthOffset, lengthField);
  waiter.writeRegion(slotOffset(slot) + layout.slotStateOffset, Uint8Array.of(layout.stateAnswered));
}

// Well within the 60 s watchdog of the tests that wait on a log.
const UNTIL_MS = 40_000;

// Starts `session` with callbacks that log every notice, and lets a test
// wait until the log says what it needs. `onSlotReady` (optional) runs for
// each notice after it has been logged.
function startWatching(session, { onSlotReady } = {}) {
  const log = { notices: [], statuses: [] };
  let waiters = [];
  const check = () => {
    waiters = waiters.filter((waiter) => {
      if (!waiter.condition(log)) return true;
      waiter.resolve(log);
      return false;
    });
  };
  session.start(
    (slot, ageMs) => {
      log.notices.push({ slot, ageMs });
      check();
      if (onSlotReady) onSlotReady(slot, ageMs);
    },
    (code) => {
      log.statuses.push(code);
      check();
    },
  );
  // A condition that never comes rejects within the tests' watchdog, so that
  // the test's finally still stops its peer: a peer left running keeps the
  // file's process alive, and the suite would wait for it to its end.
  log.until = (condition, ms = UNTIL_MS) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        waiters = waiters.filter((waiter) => waiter.condition !== condition);
        reject(new Error(`the log did not come to the state awaited within ${ms} ms: ${JSON.stringify(log)}`));
      }, ms);
      waiters.push({
        condition,
        resolve: (done) => {
          clearTimeout(timer);
          resolve(done);
        },
      });
      check();
    });
  return log;
}

class Peer {
  constructor(child) {
    this.child = child;
    this.pending = [];
    this.stderr = '';
    // The first line the peer writes, once it has mapped the region.
    this.ready = new Promise((resolve, reject) => this.pending.push({ resolve, reject }));
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      this.stderr += text;
    });
    // 'close', not 'exit': a peer's last replies may still be in its pipe
    // when the process has ended (Windows reports the exit first).
    this.exited = new Promise((resolve) => {
      child.on('close', (code, signal) => {
        for (const { reject } of this.pending.splice(0)) {
          reject(new Error(`peer exited (code ${code}, signal ${signal}) ${this.stderr}`));
        }
        resolve({ code, signal });
      });
    });
    const lines = readline.createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const waiter = this.pending.shift();
      if (!waiter) return;
      const reply = JSON.parse(line.trim());
      if (reply.op === 'error') waiter.reject(new Error(`peer: ${reply.message}`));
      else waiter.resolve(reply);
    });
  }

  command(line) {
    return new Promise((resolve, reject) => {
      this.pending.push({ resolve, reject });
      this.child.stdin.write(`${line}\n`);
    });
  }

  publish(slot, bytes, { event = true, generation } = {}) {
    const hex = bytes.length ? Buffer.from(bytes).toString('hex') : '-';
    const options = [event ? '' : 'noevent', generation === undefined ? '' : `gen=${generation}`];
    return this.command(`publish ${slot} ${hex} ${options.join(' ')}`);
  }

  // { wait, state, dropped, result: Buffer } once result-ready fired or the
  // time-out passed (wait 258).
  async waitResult(slot, timeoutMs) {
    const reply = await this.command(`wait ${slot} ${timeoutMs}`);
    return { ...reply, result: Buffer.from(reply.result, 'hex') };
  }

  setState(slot, value) {
    return this.command(`state ${slot} ${value}`);
  }

  setGeneration(slot, generation) {
    return this.command(`generation ${slot} ${generation}`);
  }

  setEvent(slot) {
    return this.command(`event ${slot}`);
  }

  // With `go`, the peer starts only once the go event is set.
  flood(slot, count, intervalUs, { go = false } = {}) {
    return this.command(`flood ${slot} ${count} ${intervalUs}${go ? ' go' : ''}`);
  }

  scribble(seed) {
    return this.command(`scribble ${seed}`);
  }

  exitMidPacket(slot, bytes) {
    return this.command(`exit-mid-packet ${slot} ${Buffer.from(bytes).toString('hex')}`);
  }

  injectWait(timeoutMs) {
    return this.command(`inject-wait ${timeoutMs}`);
  }

  // `samples` asks for every round trip's time, `checksum` for the checksum
  // agreement, `idleMs` for a pause before each packet.
  echo({ count, slots = 'both', bytes = 8, timeoutMs = 10000, samples = false, checksum = false, idleMs = 0 }) {
    const options = `${samples ? ' samples' : ''}${checksum ? ' checksum' : ''}${idleMs ? ` idle=${idleMs}` : ''}`;
    return this.command(`echo ${count} ${slots} ${bytes} ${timeoutMs}${options}`);
  }

  layout() {
    return this.command('layout');
  }

  // Ends the peer: politely while it still reads commands.
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.stdin.end();
    }
    return this.exited;
  }
}

// Starts a peer over `resources` (from makeBridgeResources). `go` and
// `notify` are extra events: a flood waits for go, and sets notify when it
// ends. With `js`, the peer is fixtures/js_peer.js, which finds the values
// in its environment as a peer of spawnPeer does. The handles stay valid in
// this process: the peer has its own copies.
async function startPeer(resources, { go, notify, js = false } = {}) {
  const { mapping, asyncInject, slots } = resources;
  const handles = [
    mapping,
    asyncInject,
    slots[0].packetReady,
    slots[0].resultReady,
    slots[1].packetReady,
    slots[1].resultReady,
  ];
  const extra = [
    ['--go', go],
    ['--notify', notify],
  ].filter(([, handle]) => handle !== undefined);
  handles.push(...extra.map(([, handle]) => handle));
  const inherited = inheritedBy(handles);
  const names = inherited.values;
  const args = [
    '--mapping',
    names[0],
    '--mapping-size',
    String(resources.mappingSize),
    '--async-inject',
    names[1],
    '--slot0',
    `${names[2]},${names[3]}`,
    '--slot1',
    `${names[4]},${names[5]}`,
  ];
  extra.forEach(([option], i) => args.push(option, names[6 + i]));
  const env = {
    ...process.env,
    QHB_TEST_EXTRAS: extrasPath,
    QHB_MAPPING_HANDLE: names[0],
    QHB_MAPPING_SIZE: String(resources.mappingSize),
    QHB_ASYNC_INJECT_HANDLE: names[1],
    QHB_SLOT0_PACKET_READY_HANDLE: names[2],
    QHB_SLOT0_RESULT_READY_HANDLE: names[3],
    QHB_SLOT1_PACKET_READY_HANDLE: names[4],
    QHB_SLOT1_RESULT_READY_HANDLE: names[5],
  };
  let child;
  try {
    const stdio = ['pipe', 'pipe', 'pipe', ...inherited.stdio];
    child = js ? spawnChild(process.execPath, [JS_PEER_PATH], { stdio, env }) : spawnChild(PEER_PATH, args, { stdio });
  } finally {
    // Only this child was meant to get them, even when none started.
    inherited.spawned();
  }
  const peer = new Peer(child);
  await peer.ready;
  return peer;
}

module.exports = {
  PEER_PATH,
  JS_PEER_PATH,
  layout,
  WAIT_OBJECT_0,
  WAIT_TIMEOUT,
  slotOffset,
  bodyOffset,
  readPacket,
  writeResult,
  answerEcho,
  answerEchoByCopy,
  startWatching,
  startPeer,
  Peer,
};
