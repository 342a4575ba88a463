'use strict';
// An exception thrown by a start() callback ends this process as an uncaught
// exception does, with its message and stack (the check reads both). The
// JavaScript example peer publishes the packet that makes it throw.
//   node uncaught.cjs
const path = require('node:path');
const { spawnPeer } = require('quorvelle-hot-bridge');

const examples = path.join(path.dirname(require.resolve('quorvelle-hot-bridge/package.json')), 'examples');
spawnPeer(process.execPath, [path.join(examples, 'peer', 'peer.js'), '1', '64'], { stdio: 'ignore' }).then(
  ({ session, child }) => {
    // The peer would wait for its answer; it goes with this process.
    process.on('exit', () => child.kill());
    session.start(
      function answer() {
        throw new Error('thrown by the consumer callback');
      },
      () => {},
    );
  },
);
