'use strict';
// Names and one-line meanings of the numbers the add-on hands out: the codes
// a HotBridgeSession's onStatus callback gets, and what RttSession's
// lastError() holds (a Win32 error code or the IP status of an echo; the
// Linux layer reports the same numbers).

// [name, value, meaning]
const STATUS = [
  [
    'QUEUE_FULL',
    15,
    'a notice found the slot-ready queue full (64 unclaimed notices); it is retried and the watcher goes on',
  ],
  [
    'CLOSING',
    16,
    'the environment is closing its notices (a worker or the process ending); the ready slot was dropped and the watcher ended',
  ],
  ['WAIT_FAILED', 4294967295, "the watcher's wait on its events failed; the watcher ended"],
];

const RTT_ERROR = [
  ['SUCCESS', 0, 'nothing to report: the last cycle stored a sample'],
  ['TOO_MANY_OPEN_FILES', 4, 'the process is out of descriptors or handles for the probe'],
  [
    'ACCESS_DENIED',
    5,
    'not allowed: no ICMP socket for this user (Linux: net.ipv4.ping_group_range, or raw capability), or no right to the connection statistics (Windows: run elevated)',
  ],
  ['INVALID_HANDLE', 6, 'the probe has no usable ICMP handle'],
  ['NOT_ENOUGH_MEMORY', 8, 'the system had no memory for the probe'],
  ['NOT_SUPPORTED', 50, 'the system offers no TCP statistics for this connection'],
  ['INVALID_PARAMETER', 87, 'the system refused the request for this connection (it may have just closed)'],
  ['INSUFFICIENT_BUFFER', 122, 'the connection table grew while it was read; the next cycle reads it again'],
  ['NOT_FOUND', 1168, 'this process holds no established TCP connection to the endpoint'],
  ['IP_BUF_TOO_SMALL', 11001, 'echo: the reply buffer was too small'],
  ['IP_DEST_NET_UNREACHABLE', 11002, 'echo: the destination network is unreachable'],
  ['IP_DEST_HOST_UNREACHABLE', 11003, 'echo: the destination host is unreachable'],
  ['IP_DEST_PROT_UNREACHABLE', 11004, 'echo: the destination protocol is unreachable'],
  ['IP_DEST_PORT_UNREACHABLE', 11005, 'echo: the destination port is unreachable'],
  ['IP_NO_RESOURCES', 11006, 'echo: the IP stack ran out of resources'],
  ['IP_BAD_OPTION', 11007, 'echo: a bad IP option'],
  ['IP_HW_ERROR', 11008, 'echo: a hardware error'],
  ['IP_PACKET_TOO_BIG', 11009, 'echo: the packet is too big for the path'],
  ['IP_REQ_TIMED_OUT', 11010, 'echo: no reply within icmpTimeoutMs'],
  ['IP_BAD_REQ', 11011, 'echo: a bad request'],
  ['IP_BAD_ROUTE', 11012, 'echo: a bad route'],
  ['IP_TTL_EXPIRED_TRANSIT', 11013, 'echo: the time to live expired in transit'],
  ['IP_TTL_EXPIRED_REASSEM', 11014, 'echo: the time to live expired during reassembly'],
  ['IP_PARAM_PROBLEM', 11015, 'echo: a parameter problem'],
  ['IP_SOURCE_QUENCH', 11016, 'echo: source quench'],
  ['IP_OPTION_TOO_BIG', 11017, 'echo: an IP option is too big'],
  ['IP_BAD_DESTINATION', 11018, 'echo: a bad destination'],
  ['IP_DEST_UNREACHABLE', 11040, 'echo: the destination is unreachable'],
  ['IP_GENERAL_FAILURE', 11050, 'echo: a general failure (Linux: also a send the kernel refused)'],
];

function table(rows) {
  return {
    byName: Object.freeze(Object.fromEntries(rows.map(([name, value]) => [name, value]))),
    byValue: new Map(rows.map(([name, value, meaning]) => [value, Object.freeze({ name, meaning })])),
  };
}

const status = table(STATUS);
const rttError = table(RTT_ERROR);

// { name, meaning } of an onStatus code; any other code is another
// Node-API status that ended the watcher after dropping the ready slot.
function describeStatus(code) {
  return (
    status.byValue.get(code) || {
      name: null,
      meaning: `Node-API status ${code} refused a notice; the ready slot was dropped and the watcher ended`,
    }
  );
}

// { name, meaning } of a lastError() code.
function describeRttError(code) {
  return (
    rttError.byValue.get(code) || {
      name: null,
      meaning: 'a Win32 error code or IP_STATUS value the probe passed on as the system reported it',
    }
  );
}

module.exports = {
  statusCodes: status.byName,
  rttErrorCodes: rttError.byName,
  describeStatus,
  describeRttError,
};
