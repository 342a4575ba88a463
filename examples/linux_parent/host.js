'use strict';
// A host whose parent is its peer: the parent made the mapping and the five
// events and started this process with them as descriptors 3 to 8, named in
// the environment. Start it through the parent:
//   build/Release/qhb_example_peer 1000 64 --start-host node examples/linux_parent/host.js
const { HotBridgeSession } = require('../..'); // in your project: require('quorvelle-hot-bridge')
const { serveEcho } = require('../common');

const handle = (name) => BigInt(process.env[name]);
const session = new HotBridgeSession({
  mappingSize: Number(process.env.QHB_MAPPING_SIZE),
  mappingHandle: handle('QHB_MAPPING_HANDLE'),
  asyncInjectReadyEventHandle: handle('QHB_ASYNC_INJECT_HANDLE'),
  slotHandles: [0, 1].map((slot) => ({
    packetReadyEventHandle: handle(`QHB_SLOT${slot}_PACKET_READY_HANDLE`),
    resultReadyEventHandle: handle(`QHB_SLOT${slot}_RESULT_READY_HANDLE`),
  })),
});
const count = Number(process.argv[2] || 1000);
serveEcho(session, count).then(() => {
  session.close();
  console.log(`linux_parent host: answered ${count} packets from the parent`);
});
