'use strict';
// The errors the package raises beyond the add-on's own carry a stable
// `code`, as Node's own do, so callers can tell them apart without reading
// messages: those of its JavaScript, and those of the extras module's native
// code (src/napi/errors.cpp names the same codes).
const codes = Object.freeze({
  // An argument, option or value read (fromEnvironment's variables) is not
  // what the call takes.
  invalidArgument: 'ERR_QHB_INVALID_ARG',
  // The object is closed or closing, or not in the state the call needs
  // (already started, a slot not free, no packet awaiting its result, the
  // host ended).
  invalidState: 'ERR_QHB_INVALID_STATE',
  // A system call failed (its number under `win32`, `errno` or `uv`, as the
  // message shows it), or a thread or memory was refused.
  systemError: 'ERR_QHB_SYSTEM_ERROR',
  // A packet or result length beyond the area of its slot.
  packetTooLong: 'ERR_QHB_PACKET_TOO_LONG',
  // The host refuses what the call needs (external buffers, its event loop).
  unsupportedHost: 'ERR_QHB_UNSUPPORTED_HOST',
  // No native module of the package loads here.
  noBinary: 'ERR_QHB_NO_BINARY',
  // The package was loaded from a bundle, without its native modules.
  bundled: 'ERR_QHB_BUNDLED',
});

function withCode(error, code) {
  Object.defineProperty(error, 'code', { value: code, enumerable: true, configurable: true, writable: true });
  return error;
}

// The AbortError of an operation given an aborted signal, as Node makes it.
function abortError(signal) {
  const error = new Error('The operation was aborted', { cause: signal.reason });
  error.name = 'AbortError';
  return withCode(error, 'ABORT_ERR');
}

module.exports = { codes, withCode, abortError };
