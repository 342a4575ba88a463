'use strict';
// The results as markdown: the tables printed by npm run bench and kept
// beside latest.json as latest.md.
const { formatBytes } = require('./chart');

const us = (ns) => `${+(ns / 1000).toPrecision(3)} µs`;
const times = (value) => `${value.toFixed(2)}×`;
const withRange = ({ median, min, max, rounds }) =>
  rounds > 1 ? `${times(median)} (${min.toFixed(2)}–${max.toFixed(2)})` : times(median);

function environmentLine({ environment: e, settings: s }) {
  const load = (values) => values.join(' / ');
  return (
    `Measured ${e.date.slice(0, 10)} on ${e.platform}, kernel ${e.kernel}, Node.js ${e.node}, ` +
    `${e.cpuModel}, ${e.cpuCount} CPUs (${e.allowedCpus} allowed, ${e.freeCpus} free at start), ` +
    `load average ${load(e.loadAverage)} before and ${load(e.loadAverageAfter)} after. ` +
    `${s.rounds} measured round(s) of ${s.count.toLocaleString('en-US')} round trips per variant ` +
    `(${s.warmup.toLocaleString('en-US')} warm-up round trips per process, ${s.warmupRounds} warm-up round(s) dropped), ` +
    `round order seed ${s.seed}.${s.smoke ? ' Smoke run: not a measurement.' : ''}\n`
  );
}

const cpu = (figure) => (figure.cpuNsPerRoundTrip ? us(figure.cpuNsPerRoundTrip.median) : '–');

// Median round trip per variant (rows) and payload (columns), with CPU.
function payloadTable(rows) {
  const keys = Object.keys(rows[0].variants);
  const lines = [
    `Payloads: the sending side's packet of each size goes to the answering side, whose JavaScript reads every byte (a checksum over a typed-array view of the packet in the region for the bridge and the waiter, in shared memory for the worker, over the received Buffer for IPC and the socket) and answers with the checksum. Median round trip (CPU per round trip); ${rows.map((row) => `${formatBytes(row.bytes)}: ${row.count.toLocaleString('en-US')}`).join(', ')} round trips per run, ${rows[0].rounds.length} round(s).`,
    '',
    `| variant | ${rows.map((row) => formatBytes(row.bytes)).join(' | ')} |`,
    `|---|${rows.map(() => '---:').join('|')}|`,
  ];
  for (const key of keys) {
    const cells = rows.map((row) => {
      const figure = row.variants[key];
      return `${us(figure.medianNs.median)} (${cpu(figure)})`;
    });
    lines.push(`| ${rows[0].variants[key].label} | ${cells.join(' | ')} |`);
  }
  return lines.join('\n');
}

function idleTable(idle) {
  const lines = [
    `After ${idle.idleMs} ms idle: the sending side rests ${idle.idleMs} ms before each round trip (${idle.count} round trips per run, ${idle.rounds.length} round(s)).`,
    '',
    '| variant | median | p90 | median ÷ (a) | CPU per round trip |',
    '|---|---:|---:|---:|---:|',
  ];
  for (const figure of Object.values(idle.variants)) {
    const ratio = figure.ratioToA ? withRange(figure.ratioToA) : '–';
    lines.push(
      `| ${figure.label} | ${us(figure.medianNs.median)} | ${us(figure.p90Ns.median)} | ${ratio} | ${cpu(figure)} |`,
    );
  }
  return lines.join('\n');
}

function placementSection(placement) {
  const title = placement.name === 'pinned' ? 'Pinned to one CPU' : 'Unpinned';
  if (placement.skipped) return `### ${title}\n\nSkipped: ${placement.skipped}.\n`;
  const where = placement.cpu === null ? '' : ` (CPU ${placement.cpu})`;
  const lines = [
    `### ${title}${where}`,
    '',
    "Median over rounds of each run's median, 90th and 99th percentile; the ratio is each round's median over (a)'s in the same round, median over rounds (range).",
    '',
    'CPU per round trip: user + system time of every process taking part (all their threads), over the measured round trips, divided by their number; a spinning variant pays here.',
    '',
    '| variant | median | p90 | p99 | median ÷ (a) | CPU per round trip |',
    '|---|---:|---:|---:|---:|---:|',
  ];
  for (const figure of Object.values(placement.variants)) {
    const ratio = figure.ratioToA ? withRange(figure.ratioToA) : '–';
    lines.push(
      `| ${figure.label} | ${us(figure.medianNs.median)} | ${us(figure.p90Ns.median)} | ${us(figure.p99Ns.median)} | ${ratio} | ${cpu(figure)} |`,
    );
  }
  if (placement.payloads) lines.push('', payloadTable(placement.payloads));
  if (placement.idle) lines.push('', idleTable(placement.idle));
  lines.push('', '| goal | ratio of medians | measured | met |', '|---|---|---:|---|');
  for (const goal of placement.goals) {
    if (!goal.value) {
      lines.push(`| ${goal.text} | ${goal.ratio} | not measured | |`);
      continue;
    }
    const at = goal.atBytes ? ` at ${formatBytes(goal.atBytes)}` : '';
    lines.push(`| ${goal.text} | ${goal.ratio} | ${withRange(goal.value)}${at} | ${goal.met ? 'yes' : 'no'} |`);
  }
  if (placement.throughput) {
    const { packetsPerSecond: rate, packetsPerRun } = placement.throughput;
    const oneInFlight = 1e9 / placement.variants.b.medianNs.median;
    lines.push(
      '',
      `Throughput of (b) through both slots at once (two peers, one per slot, each publishing again as soon as its answer is back; ${packetsPerRun.toLocaleString('en-US')} packets per run): ` +
        `**${rate.median.toFixed(0)} packets/s** (${rate.min.toFixed(0)}–${rate.max.toFixed(0)}), ` +
        `${(rate.median / oneInFlight).toFixed(2)}× the rate of one packet in flight at (b)'s median round trip.`,
    );
  }
  return lines.join('\n') + '\n';
}

function probeSection({ sleep, ...costs }) {
  const lines = ['### RttSession probe cost', ''];
  const measured = Object.values(costs).filter((cost) => !cost.unavailable);
  for (const cost of Object.values(costs)) {
    if (cost.unavailable) lines.push(`Method "${cost.method}" not measured: ${cost.unavailable}.`, '');
  }
  if (measured.length) {
    lines.push(
      `Toward 127.0.0.1 with pollIntervalMs ${measured[0].pollIntervalMs}: CPU time of the sampling thread per cycle (the probe, its publication and the one sleep between cycles), and the JavaScript-side cost of one read().`,
      '',
      '| method | cycles | samples | source | last error | CPU per cycle | wake-ups per cycle | wall per cycle | read() |',
      '|---|---:|---:|---|---:|---:|---:|---:|---:|',
    );
    for (const cost of measured) {
      const wakeups = Number.isFinite(cost.wakeupsPerCycle) ? cost.wakeupsPerCycle.toFixed(1) : '–';
      lines.push(
        `| ${cost.method} | ${cost.cycles} | ${cost.samples} | ${cost.sourceMode} | ${cost.lastError} | ` +
          `${(cost.cpuNsPerCycle / 1000).toFixed(1)} µs | ${wakeups} | ${cost.wallMsPerCycle.toFixed(1)} ms | ${cost.readNs.toFixed(0)} ns |`,
      );
    }
    lines.push('', `CPU time measured as: ${measured[0].measuredBy}.`);
    if (sleep) {
      lines.push(
        `For scale: one bare ${sleep.sleepMs} ms sleep of a thread costs ${(sleep.cpuNsPerSleep / 1000).toFixed(1)} µs of CPU time on this machine ` +
          `(qhb_sleep_cost, ${sleep.sleeps} sleeps); the wait between cycles is one such sleep.`,
      );
    }
  }
  return lines.join('\n') + '\n';
}

function setEventSection(cost) {
  const lines = ['### SetEvent cost', ''];
  if (cost.unavailable) {
    lines.push(`Not measured: ${cost.unavailable}.`);
    return lines.join('\n') + '\n';
  }
  const ns = ({ median, min, max }) => `${median.toFixed(0)} ns (${min.toFixed(0)}–${max.toFixed(0)})`;
  lines.push(
    `One SetEvent of the platform layer on an auto-reset event, with a bridge open (the eventfd watchdog held), ` +
      `unpinned: per call, the median over batches of 1,000 calls timed whole, median over ${cost.rounds} process(es) (range); ` +
      `beside it the plain 8-byte eventfd write beneath it (Linux), in the same batches.`,
    '',
    '| call | per call | ÷ plain write |',
    '|---|---:|---:|',
    `| SetEvent | ${ns(cost.setEventNs)} | ${cost.ratio ? `${cost.ratio.median.toFixed(2)}× (${cost.ratio.min.toFixed(2)}–${cost.ratio.max.toFixed(2)})` : '–'} |`,
  );
  if (cost.plainWriteNs) lines.push(`| write(2) of 8 bytes | ${ns(cost.plainWriteNs)} | 1.00× |`);
  return lines.join('\n') + '\n';
}

function aggregateSection(aggregate) {
  const rate = (figure) => `${Math.round(figure.median).toLocaleString('en-US')}/s`;
  const lines = [
    '### Aggregate throughput, one host',
    '',
    `Unpinned: N reference peers, each over a region of its own, each echoing 64-byte packets with one packet in flight, served by one main thread through \`start\` (N sessions), by the same thread's own loop (N loop sessions), or by a waiter per peer in N workers. Answered packets per second over all peers, median over ${aggregate.rounds} round(s) of ${aggregate.count.toLocaleString('en-US')} packets per peer.`,
    '',
    '| peers | start | loop sessions | waiters in workers | loop ÷ start |',
    '|---:|---:|---:|---:|---:|',
  ];
  for (const { peers, hosts } of aggregate.rows) {
    lines.push(
      `| ${peers} | ${rate(hosts.start)} | ${rate(hosts.loop)} | ${rate(hosts.waiters)} | ${times(hosts.loop.median / hosts.start.median)} |`,
    );
  }
  return lines.join('\n') + '\n';
}

function profileSection(profile) {
  const lines = ['### System calls and context switches per round trip', ''];
  if (profile.unavailable) lines.push(`Not measured: ${profile.unavailable}.`);
  else lines.push('`node bench/profile.js --variants a,b,l,w`:', '', '```', profile.text, '```');
  return lines.join('\n') + '\n';
}

function markdown(results) {
  const parts = [environmentLine(results)];
  for (const [key, reason] of Object.entries(results.skippedVariants || {})) {
    parts.push(`Variant (${key}) not measured: ${reason}.\n`);
  }
  for (const placement of results.placements) parts.push(placementSection(placement));
  if (results.aggregate) parts.push(aggregateSection(results.aggregate));
  if (results.profile) parts.push(profileSection(results.profile));
  if (results.setEventCost) parts.push(setEventSection(results.setEventCost));
  if (results.probeCost) parts.push(probeSection(results.probeCost));
  return parts.join('\n');
}

module.exports = { markdown };
