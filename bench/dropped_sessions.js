'use strict';
// What dropped RttSessions cost the JavaScript thread: 2,000 sessions made
// in batches of 50 and left to the collector (their finalizers ask them to
// stop and hand their threads over), against the same batches stopped by
// stop() where the collector would run
// (the same threads, as far along), against sessions stopped at once, and
// against sessions stopped at once and then dropped (the collector's own
// share). Prints one JSON line per way.
//   node --expose-gc bench/dropped_sessions.js [icmp|auto]
const path = require('node:path');
const { releaseDir } = require('./lib/paths');

const { RttSession } = require(path.join(releaseDir, 'quorvelle_hot_bridge.node'));
const { readCommandLine } = require('./lib/cli');

const { positionals } = readCommandLine(process.argv.slice(2), {}, { positionals: true });
if (positionals.length > 1 || !['icmp', 'auto', undefined].includes(positionals[0])) {
  throw new Error('usage: node --expose-gc bench/dropped_sessions.js [icmp|auto]');
}
const method = positionals[0] || 'icmp';
const COUNT = 2000;

let gone = 0;
// Module-wide: a registry that is itself collected calls back no more.
const registry = new FinalizationRegistry(() => {
  gone += 1;
});

async function run(way) {
  gone = 0;
  const start = process.hrtime.bigint();
  let batch = [];
  for (let i = 0; i < COUNT; i++) {
    const session = new RttSession({ remoteAddr: '127.0.0.1', remotePort: 9, method, pollIntervalMs: 1000 });
    if (way === 'stopped at once' || way === 'stopped at once, then dropped') session.stop();
    if (way === 'stopped at once' || way === 'stopped in batches') gone += 1;
    else registry.register(session, i);
    if (way === 'stopped in batches') batch.push(session);
    if (i % 50 === 49) {
      for (const s of batch) s.stop();
      batch = [];
      global.gc();
      await new Promise((resolve) => setImmediate(resolve));
    }
  }
  while (gone < COUNT) {
    global.gc();
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  console.log(JSON.stringify({ way, method, sessions: COUNT, ms: Math.round(ms) }));
}

(async () => {
  if (typeof global.gc !== 'function') throw new Error('run with --expose-gc');
  for (const way of ['dropped', 'stopped in batches', 'stopped at once', 'stopped at once, then dropped'])
    await run(way);
})();
