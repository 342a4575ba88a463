'use strict';
// Collects what `refs` (WeakRefs) point to and measures how long the event
// loop was held up meanwhile: the longest gap between beats of a 10 ms
// timer. A WeakRef looked at keeps its target for the rest of the turn, so
// each collection runs in a turn of its own. `gc` is the collector's entry
// (node --expose-gc, or one got through node:vm).
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function collectWatchingTheLoop(refs, gc, rounds = 200) {
  let last = performance.now();
  let longestGapMs = 0;
  const beat = setInterval(() => {
    const now = performance.now();
    longestGapMs = Math.max(longestGapMs, now - last);
    last = now;
  }, 10);
  const alive = () => refs.some((ref) => ref.deref() !== undefined);
  for (let round = 0; round < rounds && alive(); round++) {
    await new Promise((resolve) => setImmediate(resolve));
    gc();
    await sleep(20);
  }
  await sleep(100);
  clearInterval(beat);
  return { collected: !alive(), longestGapMs: Math.round(longestGapMs) };
}

module.exports = { collectWatchingTheLoop };
