'use strict';
// The bench programs' command lines, read by util.parseArgs in strict mode:
// an unknown flag, a flag without its value or a stray argument is an error
// that names it, never skipped.
const { parseArgs } = require('node:util');

// `argv` read against `options` (util.parseArgs's { name: { type } }):
// { values, positionals }. Positional arguments only where `positionals`.
function readCommandLine(argv, options, { positionals = false } = {}) {
  return parseArgs({ args: argv, options, strict: true, allowPositionals: positionals });
}

// The value of --`name` as a whole number of at least `min`, or `fallback`
// where the flag was not given.
function wholeNumber(values, name, fallback, min = 0) {
  const text = values[name];
  if (text === undefined) return fallback;
  const value = Number(text);
  if (text.trim() === '' || !Number.isSafeInteger(value) || value < min) {
    throw new Error(`--${name} needs a whole number of at least ${min}, not "${text}"`);
  }
  return value;
}

// The value of --`name` as a comma-separated list, or `fallback`.
function listOf(values, name, fallback) {
  return values[name] === undefined ? fallback : values[name].split(',');
}

// The value of --`name` as a comma-separated list of whole numbers of at
// least `min`, or `fallback`.
function wholeNumbers(values, name, fallback, min = 0) {
  return listOf(values, name, null)?.map((text) => wholeNumber({ [name]: text }, name, undefined, min)) ?? fallback;
}

module.exports = { readCommandLine, wholeNumber, wholeNumbers, listOf };
