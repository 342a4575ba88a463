'use strict';
// Reads the import tables of the Windows modules we build.
//
//   node lib/pe_imports.js --mark-delay-directory FILE
//       Records the delay-import descriptors in the image's data directory.
//       GNU ld (binutils 2.40) links the descriptors but leaves that entry
//       empty, so no tool could see the delay imports; the delay-load helper
//       itself does not need it.
//   node lib/pe_imports.js --check FILE...
//       Prints each module's imports and exports and fails unless every .node
//       module takes Node-API only as delay imports from node.exe and exports
//       nothing but Node-API's entry points, no other file exports C++ names
//       or those entry points, and none imports a C++ runtime DLL.
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');

const DIRECTORY_EXPORT = 0;
const DIRECTORY_IMPORT = 1;
const DIRECTORY_DELAY_IMPORT = 13;
const DELAY_DESCRIPTOR_SIZE = 32;
const RUNTIME_DLL = /^(libstdc\+\+|libgcc|libwinpthread|libssp)/i;
const ENTRY_POINTS = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];

class Image {
  constructor(file) {
    this.file = file;
    this.bytes = fs.readFileSync(file);
    const b = this.bytes;
    const pe = b.readUInt32LE(0x3c);
    if (b.readUInt32LE(pe) !== 0x4550) throw new Error(`${file}: not a PE image`);
    const coff = pe + 4;
    const sectionCount = b.readUInt16LE(coff + 2);
    this.symbolTable = b.readUInt32LE(coff + 8);
    this.symbolCount = b.readUInt32LE(coff + 12);
    const optional = coff + 20;
    const optionalSize = b.readUInt16LE(coff + 16);
    if (b.readUInt16LE(optional) !== 0x20b) throw new Error(`${file}: not a PE32+ image`);
    this.directoryCount = b.readUInt32LE(optional + 108);
    this.directories = optional + 112;
    this.sections = [];
    for (let i = 0, at = optional + optionalSize; i < sectionCount; i += 1, at += 40) {
      this.sections.push({
        virtualSize: b.readUInt32LE(at + 8),
        virtualAddress: b.readUInt32LE(at + 12),
        rawSize: b.readUInt32LE(at + 16),
        rawOffset: b.readUInt32LE(at + 20),
      });
    }
  }

  offset(rva) {
    for (const s of this.sections) {
      if (rva >= s.virtualAddress && rva < s.virtualAddress + Math.max(s.virtualSize, s.rawSize)) {
        const delta = rva - s.virtualAddress;
        if (delta >= s.rawSize) throw new Error(`${this.file}: RVA 0x${rva.toString(16)} has no file data`);
        return s.rawOffset + delta;
      }
    }
    throw new Error(`${this.file}: RVA 0x${rva.toString(16)} is in no section`);
  }

  u32(rva) {
    return this.bytes.readUInt32LE(this.offset(rva));
  }

  string(rva) {
    const start = this.offset(rva);
    return this.bytes.toString('latin1', start, this.bytes.indexOf(0, start));
  }

  directory(index) {
    if (index >= this.directoryCount) return { rva: 0, size: 0 };
    const at = this.directories + index * 8;
    return { rva: this.bytes.readUInt32LE(at), size: this.bytes.readUInt32LE(at + 4) };
  }

  // The names in a table of 64-bit thunks (an import name table).
  names(rva) {
    const names = [];
    for (let at = rva; ; at += 8) {
      const lo = this.u32(at);
      const hi = this.u32(at + 4);
      if (lo === 0 && hi === 0) return names;
      names.push(hi & 0x80000000 ? `#${lo & 0xffff}` : this.string(lo + 2));
    }
  }

  imports() {
    const { rva } = this.directory(DIRECTORY_IMPORT);
    const result = [];
    for (let at = rva; rva !== 0; at += 20) {
      const nameTable = this.u32(at);
      const name = this.u32(at + 12);
      const addressTable = this.u32(at + 16);
      if (name === 0) break;
      result.push({ dll: this.string(name), functions: this.names(nameTable || addressTable) });
    }
    return result;
  }

  // The names the export directory gives, sorted.
  exportNames() {
    const { rva } = this.directory(DIRECTORY_EXPORT);
    if (rva === 0) return [];
    const count = this.u32(rva + 24);
    const namePointers = this.u32(rva + 32);
    const names = [];
    for (let i = 0; i < count; i += 1) names.push(this.string(this.u32(namePointers + i * 4)));
    return names.sort();
  }

  delayImports() {
    const { rva } = this.directory(DIRECTORY_DELAY_IMPORT);
    const result = [];
    for (let at = rva; rva !== 0; at += DELAY_DESCRIPTOR_SIZE) {
      const attributes = this.u32(at);
      const name = this.u32(at + 4);
      if (name === 0) break;
      if ((attributes & 1) === 0) throw new Error(`${this.file}: delay descriptor without RVAs`);
      result.push({ dll: this.string(name), functions: this.names(this.u32(at + 16)) });
    }
    return result;
  }

  // Section-relative COFF symbols, as RVAs.
  symbolRva(predicate) {
    const b = this.bytes;
    if (this.symbolTable === 0) throw new Error(`${this.file}: no symbol table (stripped?)`);
    const strings = this.symbolTable + this.symbolCount * 18;
    const found = [];
    for (let i = 0; i < this.symbolCount; i += 1 + b[this.symbolTable + i * 18 + 17]) {
      const at = this.symbolTable + i * 18;
      const name =
        b.readUInt32LE(at) === 0
          ? b.toString('latin1', strings + b.readUInt32LE(at + 4), b.indexOf(0, strings + b.readUInt32LE(at + 4)))
          : b.toString('latin1', at, at + 8).replace(/\0.*$/, '');
      const section = b.readInt16LE(at + 12);
      if (section > 0 && predicate(name)) {
        found.push(this.sections[section - 1].virtualAddress + b.readUInt32LE(at + 8));
      }
    }
    return found.sort((x, y) => x - y);
  }
}

function markDelayDirectory(file) {
  const image = new Image(file);
  const descriptors = image.symbolRva((name) => name.startsWith('__DELAY_IMPORT_DESCRIPTOR_'));
  if (descriptors.length === 0) throw new Error(`${file}: no delay-import descriptor`);
  const first = descriptors[0];
  descriptors.forEach((rva, i) => {
    if (rva !== first + i * DELAY_DESCRIPTOR_SIZE) throw new Error(`${file}: delay descriptors are not one table`);
  });
  // Readers walk the table up to an all-zero descriptor, which the binding
  // object places right after the linker's descriptors.
  const end = first + descriptors.length * DELAY_DESCRIPTOR_SIZE;
  const terminator = image.bytes.subarray(image.offset(end), image.offset(end) + DELAY_DESCRIPTOR_SIZE);
  if (terminator.length !== DELAY_DESCRIPTOR_SIZE || terminator.some((byte) => byte !== 0)) {
    throw new Error(`${file}: the delay descriptors are not followed by an empty one`);
  }
  if (DIRECTORY_DELAY_IMPORT >= image.directoryCount) throw new Error(`${file}: no delay-import directory slot`);
  const at = image.directories + DIRECTORY_DELAY_IMPORT * 8;
  image.bytes.writeUInt32LE(first, at);
  image.bytes.writeUInt32LE(end + DELAY_DESCRIPTOR_SIZE - first, at + 4);
  fs.writeFileSync(file, image.bytes);
}

function check(file) {
  const image = new Image(file);
  const imports = image.imports();
  const delayImports = image.delayImports();
  const problems = [];
  console.log(path.basename(file));
  for (const { dll, functions } of imports) console.log(`  import ${dll} (${functions.length} functions)`);
  for (const { dll, functions } of delayImports) {
    console.log(`  delay-import ${dll} (${functions.length} functions)`);
  }
  const exported = image.exportNames();
  console.log(`  exports ${exported.join(' ') || 'nothing'}`);
  if (file.endsWith('.node')) {
    if (exported.join(' ') !== ENTRY_POINTS.join(' '))
      problems.push(`exports ${exported.join(', ')}, not just Node-API's entry points`);
  } else {
    const foreign = exported.filter((name) => name.startsWith('_Z') || ENTRY_POINTS.includes(name));
    if (foreign.length > 0) problems.push(`exports C++ or entry-point names: ${foreign.slice(0, 8).join(', ')}`);
  }
  for (const { dll } of [...imports, ...delayImports]) {
    if (RUNTIME_DLL.test(dll)) problems.push(`imports the runtime DLL ${dll}`);
  }
  for (const { dll, functions } of imports) {
    if (/^(node\.exe|libnode\.dll)$/i.test(dll)) problems.push(`imports ${dll} at load time`);
    const napi = functions.filter((name) => /^(napi|node_api)_/.test(name));
    if (napi.length > 0) problems.push(`imports ${napi[0]} from ${dll} at load time`);
  }
  if (file.endsWith('.node')) {
    const host = delayImports.find(({ dll }) => dll.toLowerCase() === 'node.exe');
    if (!host || !host.functions.some((name) => name.startsWith('napi_'))) {
      problems.push('takes no Node-API function as a delay import from node.exe');
    }
  }
  for (const problem of problems) console.log(`  FAULT: ${problem}`);
  return problems.length === 0;
}

const USAGE = 'usage: pe_imports.js --mark-delay-directory FILE | --check FILE...';

function main(argv) {
  let values;
  let files;
  try {
    ({ values, positionals: files } = parseArgs({
      args: argv,
      options: { 'mark-delay-directory': { type: 'string' }, check: { type: 'boolean' } },
      strict: true,
      allowPositionals: true,
    }));
  } catch (error) {
    console.error(`${error.message}\n${USAGE}`);
    return 2;
  }
  const mark = values['mark-delay-directory'];
  if (mark !== undefined && !values.check && files.length === 0) {
    markDelayDirectory(mark);
    return 0;
  }
  if (values.check && mark === undefined && files.length > 0) return files.map(check).every(Boolean) ? 0 : 1;
  console.error(USAGE);
  return 2;
}

process.exitCode = main(process.argv.slice(2));
