'use strict';
// The errors the package's JavaScript raises carry a stable `code`, as
// Node's own do, so callers can tell them apart without reading messages.
const codes = Object.freeze({
  // An argument or option of a package function is not what it takes.
  invalidArgument: 'ERR_QHB_INVALID_ARG',
  // No native module of the package loads here.
  noBinary: 'ERR_QHB_NO_BINARY',
  // The package was loaded from a bundle, without its native modules.
  bundled: 'ERR_QHB_BUNDLED',
  // A slot's length field exceeds the slot's area.
  packetTooLong: 'ERR_QHB_PACKET_TOO_LONG',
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
