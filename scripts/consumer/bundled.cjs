'use strict';
// An app that a bundler packs: it loads the package and makes a round trip
// through spawnPeer with the JavaScript example peer.
const path = require('node:path');
const { spawnPeer, readPacket, answerSlot } = require('quorvelle-hot-bridge');

const examples = path.join(path.dirname(require.resolve('quorvelle-hot-bridge/package.json')), 'examples');
spawnPeer(process.execPath, [path.join(examples, 'peer', 'peer.js'), '10', '64'], {
  stdio: ['ignore', 'pipe', 'inherit'],
}).then(({ session, child }) => {
  let answered = 0;
  session.start(
    (slot) => {
      if (!session.claimSlot(slot)) return;
      answerSlot(session, slot, readPacket(session, slot));
      if (++answered === 10) session.signalAsyncInject();
    },
    () => {},
  );
  let out = '';
  child.stdout.on('data', (chunk) => (out += chunk));
  child.on('exit', (code) => {
    console.log(`bundled: ${JSON.parse(out).ok} of 10 answered, peer exit code ${code}`);
  });
});
