'use strict';
// The cost of HotBridgeWaiter's copy accessors, the way into the region for
// hosts that refuse external buffers: readRegion and writeRegion of one
// packet body at 64 B, 4 KiB, 64 KiB and 384 KiB, against the same copy
// through a Uint8Array over getMappingBuffer() where the host allows one.
//
//   node region_copy.js [--batches N]
// Prints one JSON line: per size, the median nanoseconds per call over the
// batches, for each way.
const { extras, makeBridgeResources } = require('../../test/js/support/helpers');
const { bodyOffset } = require('../../test/js/support/peer');
const { quantile } = require('../lib/stats');
const { readCommandLine, wholeNumber } = require('../lib/cli');

const SIZES = [64, 4096, 65536, 393216];
const BATCHES = wholeNumber(
  readCommandLine(process.argv.slice(2), { batches: { type: 'string' } }).values,
  'batches',
  31,
  1,
);

// Median ns per call of `fn` over the batches, each about 2 ms long.
function timePerCall(fn, size) {
  const calls = Math.max(4, Math.round(2e6 / (50 + size / 4)));
  for (let i = 0; i < calls; i++) fn();
  const perCall = [];
  for (let batch = 0; batch < BATCHES; batch++) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < calls; i++) fn();
    perCall.push(Number(process.hrtime.bigint() - start) / calls);
  }
  return quantile(
    perCall.sort((a, b) => a - b),
    0.5,
  );
}

const waiter = new extras.HotBridgeWaiter(makeBridgeResources().options());
const region = new Uint8Array(waiter.getMappingBuffer());
const offset = bodyOffset(0);
const measure = () =>
  SIZES.map((size) => {
    const bytes = Buffer.alloc(size, 7);
    return {
      bytes: size,
      readRegionNs: timePerCall(() => waiter.readRegion(offset, bytes), size),
      writeRegionNs: timePerCall(() => waiter.writeRegion(offset, bytes), size),
      viewReadNs: timePerCall(() => bytes.set(region.subarray(offset, offset + size)), size),
      viewWriteNs: timePerCall(() => region.set(bytes, offset), size),
    };
  });
// The first pass only warms every path up.
measure();
const results = measure();
waiter.close();
process.stdout.write(JSON.stringify({ batches: BATCHES, results }) + '\n');
