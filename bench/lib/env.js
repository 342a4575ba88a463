'use strict';
// The machine a run was measured on, and which CPUs are free enough to run on.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');

// CPUs this process may run on (its affinity mask on Linux, all elsewhere).
function allowedCpus() {
  if (process.platform === 'linux') {
    try {
      const status = fs.readFileSync('/proc/self/status', 'utf8');
      const list = /^Cpus_allowed_list:\s*(.+)$/m.exec(status);
      if (list) return parseCpuList(list[1]);
    } catch {
      // Fall through to every CPU the system reports.
    }
  }
  return os.cpus().map((_, index) => index);
}

function parseCpuList(text) {
  const cpus = [];
  for (const part of text.trim().split(',')) {
    const [from, to = from] = part.split('-').map(Number);
    for (let cpu = from; cpu <= to; cpu++) cpus.push(cpu);
  }
  return cpus;
}

function cpuTimes() {
  return os.cpus().map(({ times }) => ({
    idle: times.idle,
    total: times.user + times.nice + times.sys + times.idle + times.irq,
  }));
}

// How idle each allowed CPU was over `ms` milliseconds, as a fraction. Runs
// while nothing else of the bench is running.
function sampleIdle(ms = 500) {
  const before = cpuTimes();
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
  const after = cpuTimes();
  return allowedCpus()
    .filter((cpu) => cpu < after.length)
    .map((cpu) => {
      const total = after[cpu].total - before[cpu].total;
      const idle = after[cpu].idle - before[cpu].idle;
      return { cpu, idle: total > 0 ? idle / total : 0 };
    });
}

// A CPU counts as free when it was at least 80% idle.
const FREE_IDLE = 0.8;

function placementInfo() {
  const idle = sampleIdle();
  const free = idle.filter((entry) => entry.idle >= FREE_IDLE);
  const quietest = idle.reduce((best, entry) => (entry.idle > best.idle ? entry : best), idle[0]);
  return { idle, freeCpus: free.length, quietestCpu: quietest ? quietest.cpu : 0 };
}

function hasTaskset() {
  if (process.platform !== 'linux') return false;
  const probe = spawnSync('taskset', ['-c', '0', 'true'], { stdio: 'ignore' });
  return !probe.error && probe.status === 0;
}

function describe() {
  const cpus = os.cpus();
  return {
    date: new Date().toISOString(),
    platform: `${os.type()} ${os.arch()}`,
    kernel: os.release(),
    node: process.version,
    cpuModel: cpus.length ? cpus[0].model.trim() : 'unknown',
    cpuCount: cpus.length,
    allowedCpus: allowedCpus().length,
    loadAverage: os.loadavg().map((value) => Number(value.toFixed(2))),
  };
}

module.exports = { allowedCpus, parseCpuList, placementInfo, hasTaskset, describe, FREE_IDLE };
