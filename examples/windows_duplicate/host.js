'use strict';
// A running host that receives its objects from a peer that started on its
// own: the peer creates the mapping and the five events, duplicates them
// into this process (DuplicateHandle) and tells us their values on its
// stdout. Here the host starts the peer just to have one; it passes the peer
// nothing but its process id. See README.md beside this file.
//   node examples/windows_duplicate/host.js [COUNT]
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { HotBridgeSession } = require('../..'); // in your project: require('quorvelle-hot-bridge')
const { cPeer, serveEcho } = require('../common');

async function main() {
  const count = Number(process.argv[2] || 1000);
  const peer = spawn(cPeer(), [String(count), '64', '--duplicate-into', String(process.pid)], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: peer.stdout })[Symbol.asyncIterator]();
  // First line: the values of the handles, valid in this process now.
  const values = JSON.parse((await lines.next()).value);
  const session = new HotBridgeSession({
    mappingSize: values.mappingSize,
    mappingHandle: BigInt(values.mappingHandle),
    asyncInjectReadyEventHandle: BigInt(values.asyncInjectReadyEventHandle),
    slotHandles: [0, 1].map((slot) => ({
      packetReadyEventHandle: BigInt(values[`slot${slot}.packetReadyEventHandle`]),
      resultReadyEventHandle: BigInt(values[`slot${slot}.resultReadyEventHandle`]),
    })),
  });
  let result;
  try {
    serveEcho(session, count);
    // Second line: the peer's result.
    result = JSON.parse((await lines.next()).value);
  } finally {
    // A started session keeps the process alive: close it on every way out.
    session.close();
  }
  console.log(
    `windows_duplicate: ${result.ok} of ${count} packets echoed, median ${result.medianUs} µs, ` +
      `async inject seen: ${result.asyncInject}`,
  );
  if (result.ok !== count || !result.asyncInject) process.exitCode = 1;
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
