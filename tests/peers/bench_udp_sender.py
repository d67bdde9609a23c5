#!/usr/bin/env python3
"""The host's side of a UDP receive benchmark: numbered datagrams, then the
end marker.

  bench_udp_sender.py HOST PORT COUNT [--size N] [--skip 3,7] [--late 5]
                      [--pause-ms MS]

Datagram k (k = 0 .. COUNT-1) is "UDP" and a NUL, k as a 32-bit
little-endian number, then filler up to --size bytes (at least 8). Numbers
in --skip are not sent (gaps); a number in --late is sent after the next
one. At the end the 8-byte marker DD CC BB AA and COUNT (little-endian) goes
three times, 50 ms apart. Prints "sent N" (datagrams other than markers).
"""
import argparse
import socket
import struct
import sys
import time


def numbers(count, skip, late):
    order = [k for k in range(count) if k not in skip]
    for k in late:
        if k in order and order.index(k) + 1 < len(order):
            i = order.index(k)
            order[i], order[i + 1] = order[i + 1], order[i]
    return order


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("count", type=int)
    ap.add_argument("--size", type=int, default=64)
    ap.add_argument("--skip", default="")
    ap.add_argument("--late", default="")
    ap.add_argument("--pause-ms", type=float, default=2.0)
    a = ap.parse_args()
    as_set = lambda text: {int(w) for w in text.split(",") if w}
    size = max(8, a.size)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = 0
    for k in numbers(a.count, as_set(a.skip), sorted(as_set(a.late))):
        body = b"UDP\0" + struct.pack("<I", k & 0xFFFFFFFF)
        s.sendto(body + bytes((i & 0xFF for i in range(size - 8))), (a.host, a.port))
        sent += 1
        time.sleep(a.pause_ms / 1000.0)
    for _ in range(3):
        s.sendto(struct.pack("<II", 0xAABBCCDD, a.count & 0xFFFFFFFF), (a.host, a.port))
        time.sleep(0.05)
    print("sent %d" % sent, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
