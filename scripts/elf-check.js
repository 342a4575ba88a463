'use strict';
// Checks Linux files the package ships for one platform, together, as the
// system they are meant for would load them:
//
//   node scripts/elf-check.js [--sysroot DIR] [--glibc X.Y] [--machine ARCH] FILE...
//
// Every file: each undefined symbol it binds strongly is defined, in the
// version it asks for, by one of the libraries its NEEDED entries name (the
// listed files by soname, the rest as found under DIR, default /), or is
// Node-API's, which the host defines; so a symbol that only librt defines
// before glibc 2.34 (timer_create, ...) fails on such a system, where node
// does not load librt. A .node module exports no symbol but Node-API's two
// entry points; any other file exports no C++ name, no entry point and no
// GNU-unique object.
// With --glibc (prebuilt binaries): besides, no symbol version above
// GLIBC_X.Y, nothing of the shared C++ runtime, and in NEEDED only glibc's
// own libraries (libc, libpthread, libdl, libm, the loader) and listed files.
// With --machine (x64 or arm64, as node names them): every file is built for
// that processor, so a folder named for one never ships the other's.
// Prints one line per file and one per fault; exits 1 on any fault. Uses
// readelf (binutils).
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');

const ENTRY_POINTS = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];
const SYSTEM_LIBRARIES =
  /^(libc\.so\.6|libpthread\.so\.0|libdl\.so\.2|libm\.so\.6|ld-linux-x86-64\.so\.2|ld-linux-aarch64\.so\.1)$/;
// readelf's name for each processor node names.
const MACHINES = { x64: 'Advanced Micro Devices X86-64', arm64: 'AArch64' };
// Where a root keeps the libraries of a file's processor (multiarch first),
// or a cross toolchain's folder (DIR is then /usr/aarch64-linux-gnu, say,
// with the libraries in lib/).
const LIBRARY_DIRS = {
  [MACHINES.x64]: ['lib/x86_64-linux-gnu', 'usr/lib/x86_64-linux-gnu', 'lib64', 'lib', 'usr/lib'],
  [MACHINES.arm64]: ['lib/aarch64-linux-gnu', 'usr/lib/aarch64-linux-gnu', 'lib', 'usr/lib'],
};
const HOST_SYMBOL = /^(napi|node_api)_/;

function readelf(args, file) {
  return execFileSync('readelf', ['-W', ...args, file], { encoding: 'utf8', maxBuffer: 64 << 20 });
}

// The dynamic symbols: { name, version, defined, bind }.
function dynamicSymbols(file) {
  const symbols = [];
  for (const line of readelf(['--dyn-syms'], file).split('\n')) {
    const fields = line.trim().split(/\s+/);
    if (fields.length < 8 || !/^\d+:$/.test(fields[0])) continue;
    const [, , , , bind, , ndx, full] = fields;
    if (!full) continue;
    const [name, version = null] = full.split(/@@?/);
    symbols.push({ name, version, bind, defined: ndx !== 'UND' });
  }
  return symbols;
}

function dynamicSection(file) {
  const text = readelf(['-d'], file);
  const tagged = (tag) => [...text.matchAll(new RegExp(`\\(${tag}\\)\\s+[^[]*\\[([^\\]]+)\\]`, 'g'))].map((m) => m[1]);
  return { needed: tagged('NEEDED'), soname: tagged('SONAME')[0] || null };
}

function list(names) {
  return names.length > 8 ? `${names.slice(0, 8).join(', ')}, ... (${names.length})` : names.join(', ');
}

function versionAbove(version, limit) {
  const a = version.split('.').map(Number);
  const b = limit.split('.').map(Number);
  for (let i = 0; i < Math.max(a.length, b.length); i += 1) {
    if ((a[i] || 0) !== (b[i] || 0)) return (a[i] || 0) > (b[i] || 0);
  }
  return false;
}

function machineOf(file) {
  const match = /^\s*Machine:\s*(.+?)\s*$/m.exec(readelf(['-h'], file));
  return match ? match[1] : 'unknown';
}

const USAGE = 'usage: elf-check.js [--sysroot DIR] [--glibc X.Y] [--machine x64|arm64] FILE...';

function main(argv) {
  let values;
  let files;
  try {
    ({ values, positionals: files } = parseArgs({
      args: argv,
      options: {
        sysroot: { type: 'string', default: '/' },
        glibc: { type: 'string' },
        machine: { type: 'string' },
      },
      strict: true,
      allowPositionals: true,
    }));
  } catch (error) {
    console.error(`${error.message}\n${USAGE}`);
    return 2;
  }
  const { sysroot } = values;
  const glibc = values.glibc ?? null;
  let machine = null;
  if (values.machine !== undefined)
    machine = Object.hasOwn(MACHINES, values.machine) ? MACHINES[values.machine] : undefined;
  if (files.length === 0 || !sysroot || glibc === '' || machine === undefined) {
    console.error(USAGE);
    return 2;
  }
  const prebuilt = glibc !== null;

  // Libraries by the name NEEDED gives: the listed files by soname and file
  // name, glibc's from the system root.
  const ours = new Map();
  for (const file of files) {
    ours.set(path.basename(file), file);
    const { soname } = dynamicSection(file);
    if (soname) ours.set(soname, file);
  }
  const definitions = new Map();
  function definedBy(library, built) {
    const key = `${built}\0${library}`;
    if (!definitions.has(key)) {
      let file = ours.get(library);
      if (!file) {
        const dirs = LIBRARY_DIRS[built] || [];
        file = dirs.map((dir) => path.join(sysroot, dir, library)).find((f) => fs.existsSync(f));
      }
      if (!file) throw new Error(`${library} is not under ${sysroot}`);
      const names = new Set();
      for (const { name, version, defined } of dynamicSymbols(fs.realpathSync(file))) {
        if (!defined) continue;
        names.add(name);
        if (version) names.add(`${name}@${version}`);
      }
      definitions.set(key, names);
    }
    return definitions.get(key);
  }

  let faults = 0;
  for (const file of files) {
    const problems = [];
    const built = machineOf(file);
    if (machine && built !== machine) problems.push(`is built for ${built}, not ${machine}`);
    const { needed } = dynamicSection(file);
    const symbols = dynamicSymbols(file);
    for (const library of needed) {
      if (prebuilt && !SYSTEM_LIBRARIES.test(library) && !ours.has(library)) problems.push(`needs ${library}`);
    }
    let highest = '0';
    const runtime = [];
    const above = [];
    const unbound = [];
    for (const { name, version, defined, bind } of symbols) {
      if (version && /^(GLIBCXX|CXXABI|GCC)_/.test(version)) runtime.push(`${name}@${version}`);
      if (version && /^GLIBC_\d/.test(version)) {
        const number = version.slice('GLIBC_'.length);
        if (versionAbove(number, highest)) highest = number;
        if (glibc && versionAbove(number, glibc)) above.push(`${name}@${version}`);
      }
      if (defined || bind === 'WEAK' || HOST_SYMBOL.test(name)) continue;
      const wanted = version ? `${name}@${version}` : name;
      if (!needed.some((library) => definedBy(library, built).has(wanted))) unbound.push(wanted);
    }
    if (prebuilt && runtime.length) problems.push(`needs the shared C++ runtime: ${list(runtime)}`);
    if (above.length) problems.push(`needs symbol versions above GLIBC_${glibc}: ${list(above)}`);
    if (unbound.length) {
      problems.push(
        `binds ${unbound.length} symbols that none of its NEEDED libraries (${needed.join(', ') || 'none'}) defines: ${list(unbound)}`,
      );
    }
    const exported = symbols.filter(({ defined, bind }) => defined && bind !== 'LOCAL');
    for (const { name, bind } of exported) {
      if (bind === 'UNIQUE') problems.push(`exports the GNU-unique object ${name}`);
    }
    const names = exported.map(({ name }) => name).sort();
    if (file.endsWith('.node')) {
      if (names.join(' ') !== ENTRY_POINTS.join(' ')) {
        const extra = names.filter((name) => !ENTRY_POINTS.includes(name));
        const missing = ENTRY_POINTS.filter((name) => !names.includes(name));
        if (extra.length) problems.push(`exports more than Node-API's entry points: ${list(extra)}`);
        if (missing.length) problems.push(`does not export ${missing.join(', ')}`);
      }
    } else {
      const foreign = names.filter((name) => name.startsWith('_Z') || ENTRY_POINTS.includes(name));
      if (foreign.length) problems.push(`exports C++ or entry-point names: ${list(foreign)}`);
    }
    const summary = `${path.basename(file)}: highest GLIBC_${highest}; needs ${needed.join(' ')}; exports ${list(names)}`;
    console.log(problems.length ? `${summary}\n${problems.map((p) => `  FAULT: ${p}`).join('\n')}` : summary);
    faults += problems.length;
  }
  return faults ? 1 : 0;
}

process.exitCode = main(process.argv.slice(2));
