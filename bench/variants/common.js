'use strict';
// What every round-trip variant shares: its command line, the clock, the echo
// check and the one JSON line it prints for the bench runner.
//
// Command line: --count N (measured round trips), --warmup N (round trips run
// first and not recorded), --fault-echo K (the echoing side answers round
// trip K with a wrong number; used to prove that a mismatch ends the run).

function parseArgs(argv) {
  const args = { count: 20000, warmup: 2000, faultEcho: -1 };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    const value = Number(argv[i + 1]);
    if (flag === '--count') args.count = value;
    else if (flag === '--warmup') args.warmup = value;
    else if (flag === '--fault-echo') args.faultEcho = value;
    else continue;
    if (!Number.isSafeInteger(value) || value < -1) throw new Error(`bad value for ${flag}`);
    i++;
  }
  return args;
}

function nowNs() {
  return process.hrtime.bigint();
}

// Collects the measured round trips and counts every checked echo, warm-up
// included. A wrong echo throws: a broken path must not look fast.
class RoundTrips {
  constructor({ count, warmup }) {
    this.count = count;
    this.warmup = warmup;
    this.total = count + warmup;
    this.samplesNs = new Float64Array(count);
    this.done = 0;
    this.echoChecked = 0;
  }

  get finished() {
    return this.done >= this.total;
  }

  record(startNs, endNs, sent, echoed) {
    if (echoed !== sent) {
      throw new Error(`echo mismatch at round trip ${this.done}: sent ${sent}, got ${echoed}`);
    }
    this.echoChecked++;
    if (this.done >= this.warmup) this.samplesNs[this.done - this.warmup] = Number(endNs - startNs);
    this.done++;
  }

  print(extra = {}) {
    const line = JSON.stringify({
      roundTrips: this.count,
      echoChecked: this.echoChecked,
      ...extra,
      samplesNs: Array.from(this.samplesNs),
    });
    process.stdout.write(line + '\n');
  }
}

// One message in flight between this process and an echoing child: `send`
// puts a sequence number on its way, `onEcho` takes each answer, and after
// the last one `finish` lets the child end and the figures are printed.
function pingPong(trips, child, send, finish) {
  let seq = 0;
  let start = 0n;
  const next = () => {
    seq++;
    start = nowNs();
    send(seq);
  };
  const onEcho = (echoed) => {
    const end = nowNs();
    try {
      trips.record(start, end, seq, echoed);
    } catch (error) {
      child.kill();
      fail(error);
    }
    if (!trips.finished) return next();
    finish();
    child.on('exit', () => trips.print());
  };
  return { start: next, onEcho };
}

// The echoing side's answer to round trip `index`: the number it was sent,
// unless this is the round trip chosen to be answered wrong.
function echoOf(value, index, faultEcho) {
  return index === faultEcho ? value + 1 : value;
}

function fail(error) {
  process.stderr.write(`${error && error.stack ? error.stack : error}\n`);
  process.exit(1);
}

module.exports = { parseArgs, nowNs, RoundTrips, pingPong, echoOf, fail };
