'use strict';
// Order statistics for the bench: quantiles of one run's round trips, and the
// median and range of a figure over rounds.

// The q-quantile (0..1) of ascending `sorted`, interpolated between the two
// nearest ranks, so that the median of an even count is the mean of the middle two.
function quantile(sorted, q) {
  if (sorted.length === 0) return NaN;
  const position = (sorted.length - 1) * q;
  const below = Math.floor(position);
  const above = Math.ceil(position);
  return sorted[below] + (sorted[above] - sorted[below]) * (position - below);
}

function ascending(values) {
  return Float64Array.from(values).sort();
}

// Median, 90th and 99th percentile of one run, in nanoseconds.
function summarize(samplesNs) {
  const sorted = ascending(samplesNs);
  return {
    count: sorted.length,
    medianNs: quantile(sorted, 0.5),
    p90Ns: quantile(sorted, 0.9),
    p99Ns: quantile(sorted, 0.99),
  };
}

// A figure measured once per round: its median over rounds with the range.
function overRounds(values) {
  const sorted = ascending(values);
  return { median: quantile(sorted, 0.5), min: sorted[0], max: sorted[sorted.length - 1], rounds: sorted.length };
}

module.exports = { quantile, ascending, summarize, overRounds };
