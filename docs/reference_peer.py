#!/usr/bin/env python3
"""A hot bridge peer in Python's standard library, written from docs/protocol.md.

Linux only (mmap, os.eventfd's descriptors, poll, os.preadv, os.pidfd_open).
Started by the host's spawnPeer, which passes the handles as descriptors and
their numbers in the QHB_* environment variables, and the host's process id
in QHB_HOST_PID.

    python3 reference_peer.py [COUNT [BYTES]]      (1000 and 64 unless given)
        As the C example peer (examples/peer/peer.c): publishes COUNT packets of BYTES bytes (8 to 4096) through both slots
        in turn in the reference agreement, checks that each comes back
        echoed, waits up to 10 s for the host's async-inject event and prints
        {"ok":N,"dropped":N,"mismatched":N,"timedOut":N,"medianUs":X,"p99Us":X,"asyncInject":B}
        (the round trip timed from the publish to the checked result).

    python3 reference_peer.py wait-host
        Publishes one packet into slot 0 and waits in waits of 1.5 s,
        printing one line per wait: "timeout S" (S: the slot's state),
        "state S" (answered or dropped) or "host-gone".
"""
import json
import mmap
import os
import select
import struct
import sys
import time

REGION_HEADER = 0x40
SLOT_HEADER = 0x60
SLOT_STRIDE = 0x60060
GENERATION = 0
PACKET_LENGTH = 8
RESULT_LENGTH = 12
SLOT_STATE = 27
PACKET_AREA = 0
RESULT_AREA = 0x30000
MAX_PACKET = 0x30000
MAX_RESULT = 0x30000
READY, ANSWERED, DROPPED = 1, 3, 4
TIMEOUT, HOST_GONE = "timeout", "host-gone"


def env_number(name):
    text = os.environ.get(name, "")
    if not text.isdigit() or text.startswith("0"):
        raise SystemExit(f"reference_peer: {name} is not a positive decimal number")
    return int(text)


class Peer:
    def __init__(self):
        self.mapping_size = env_number("QHB_MAPPING_SIZE")
        mapping = env_number("QHB_MAPPING_HANDLE")
        self.async_inject = env_number("QHB_ASYNC_INJECT_HANDLE")
        self.packet_ready = [env_number(f"QHB_SLOT{i}_PACKET_READY_HANDLE") for i in (0, 1)]
        self.result_ready = [env_number(f"QHB_SLOT{i}_RESULT_READY_HANDLE") for i in (0, 1)]
        self.view = mmap.mmap(mapping, self.mapping_size, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
        self.generation = [0, 0]
        self.host = self._watch_host(mapping)

    def _watch_host(self, mapping):
        """A pidfd of the host, taken only when the number is ours to trust:
        the parent, or a process that holds the mapping open."""
        pid = int(os.environ.get("QHB_HOST_PID", "0") or 0)
        if pid <= 0 or not hasattr(os, "pidfd_open"):
            return None
        try:
            fd = os.pidfd_open(pid)
        except OSError:
            return None
        if os.getppid() == pid or self._holds(pid, os.fstat(mapping)):
            return fd
        os.close(fd)
        return None

    @staticmethod
    def _holds(pid, own):
        try:
            names = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            return False
        for name in names:
            try:
                st = os.stat(f"/proc/{pid}/fd/{name}")
            except OSError:
                continue
            if (st.st_dev, st.st_ino) == (own.st_dev, own.st_ino):
                return True
        return False

    def header(self, slot):
        return REGION_HEADER + slot * SLOT_STRIDE

    def state(self, slot):
        # Python has no fences of its own; a one-byte read of shared memory
        # through mmap is a plain load, which on x86-64 is ordered as the
        # protocol needs (see "Memory order" in docs/protocol.md).
        return self.view[self.header(slot) + SLOT_STATE]

    def publish(self, slot, packet):
        if len(packet) > MAX_PACKET:
            raise ValueError("a packet above the packet area")
        header = self.header(slot)
        body = header + SLOT_HEADER
        self.view[body + PACKET_AREA : body + PACKET_AREA + len(packet)] = packet
        struct.pack_into("<II", self.view, header + PACKET_LENGTH, len(packet), 0)
        self.generation[slot] += 1
        struct.pack_into("<Q", self.view, header + GENERATION, self.generation[slot])
        self.view[header + SLOT_STATE] = READY
        self.set_event(self.packet_ready[slot])

    @staticmethod
    def set_event(fd):
        try:
            os.write(fd, struct.pack("<Q", 1))
        except BlockingIOError:
            pass  # a full counter: the event is set already

    def wait(self, fd, timeout_ms):
        """Waits on an event and takes its signal: True, TIMEOUT or HOST_GONE."""
        deadline = time.monotonic() + timeout_ms / 1000
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        if self.host is not None:
            poller.register(self.host, select.POLLIN)
        while True:
            left = max(0, int((deadline - time.monotonic()) * 1000))
            ready = dict(poller.poll(left))
            if fd in ready:
                try:
                    os.preadv(fd, [bytearray(8)], -1, os.RWF_NOWAIT)
                    return True
                except BlockingIOError:
                    pass  # the host took it first
            if self.host is not None and self.host in ready:
                return HOST_GONE
            if not ready and left == 0:
                return TIMEOUT

    def wait_result(self, slot, timeout_ms):
        """The slot's state once answered or dropped, TIMEOUT or HOST_GONE."""
        deadline = time.monotonic() + timeout_ms / 1000
        while True:
            left = max(0, int((deadline - time.monotonic()) * 1000))
            outcome = self.wait(self.result_ready[slot], left)
            if outcome is not True:
                return outcome
            state = self.state(slot)
            if state != READY:
                return state
            # A stale wake-up: nobody has claimed the packet yet.

    def result(self, slot):
        header = self.header(slot)
        (length,) = struct.unpack_from("<I", self.view, header + RESULT_LENGTH)
        if length > MAX_RESULT:
            return None  # the host's error: never a clipped result
        start = header + SLOT_HEADER + RESULT_AREA
        return bytes(self.view[start : start + length])


def echo(peer, count, size):
    tally = {"ok": 0, "dropped": 0, "mismatched": 0, "timedOut": 0}
    samples = []
    for i in range(count):
        slot = i % 2
        packet = bytes(((i >> (8 * (b % 8))) + b // 8) & 0xFF for b in range(size))
        start = time.perf_counter_ns()
        peer.publish(slot, packet)
        outcome = peer.wait_result(slot, 10000)
        if outcome in (TIMEOUT, HOST_GONE):
            tally["timedOut"] += 1
            break
        if outcome == DROPPED:
            tally["dropped"] += 1
        elif outcome == ANSWERED and peer.result(slot) == packet:
            tally["ok"] += 1
            samples.append((time.perf_counter_ns() - start) / 1000)
        else:
            tally["mismatched"] += 1
    inject = tally["timedOut"] == 0 and peer.wait(peer.async_inject, 10000) is True
    samples.sort()
    times = {
        "medianUs": round(samples[len(samples) // 2], 1) if samples else 0,
        "p99Us": round(samples[min(len(samples) - 1, int(len(samples) * 0.99))], 1) if samples else 0,
    }
    print(json.dumps({**tally, **times, "asyncInject": inject}, separators=(",", ":")), flush=True)
    return 0 if tally["ok"] == count and inject else 1


def wait_host(peer):
    peer.publish(0, b"wait")
    for _ in range(20):
        outcome = peer.wait_result(0, 1500)
        if outcome == TIMEOUT:
            print(f"timeout {peer.state(0)}", flush=True)
            continue
        print(HOST_GONE if outcome == HOST_GONE else f"state {outcome}", flush=True)
        return 0
    return 5


def main(argv):
    peer = Peer()
    if argv[1:2] == ["wait-host"]:
        return wait_host(peer)
    if all(arg.isdigit() for arg in argv[1:3]):
        return echo(peer, int(argv[1]) if len(argv) > 1 else 1000, int(argv[2]) if len(argv) > 2 else 64)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
