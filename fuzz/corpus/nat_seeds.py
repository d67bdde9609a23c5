#!/usr/bin/env python3
"""Seeds of fuzz_nat: records {op, flags, length, body} as the target reads
them. Run from this directory: python3 nat_seeds.py"""
import os
import struct

HOST = bytes([192, 168, 225, 20])
HOST_B = bytes([192, 168, 225, 21])
SERVER = bytes([203, 0, 113, 5])
WAN = bytes([100, 100, 100, 100])
FIX = 0x3   # the header and transport checksums made right by the target


def ip4(src, dst, proto, payload, ident=1, frag=0, total=None):
    n = 20 + len(payload) if total is None else total
    return struct.pack("!BBHHHBB2x", 0x45, 0, n, ident, frag, 64, proto) + src + dst + payload


def udp(sport, dport, data):
    return struct.pack("!HHHH", sport, dport, 8 + len(data), 1) + data


def tcp(sport, dport, seq, ack, flags, data=b""):
    return struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 0x50, flags, 8192, 0, 0) + data


def icmp(typ, code, rest, body):
    return struct.pack("!BBHI", typ, code, 0, rest) + body


def rec(op, flags, body=b""):
    return struct.pack("!BBH", op, flags, len(body)) + body


out_udp = rec(0, FIX, ip4(HOST, SERVER, 17, udp(4000, 53, b"q")))
seeds = {
    "udp_two_hosts": out_udp + rec(0, FIX, ip4(HOST_B, SERVER, 17, udp(4000, 53, b"q"))) +
                     rec(1, FIX, ip4(SERVER, WAN, 17, udp(53, 1054, b"a"))) +
                     rec(1, FIX, ip4(SERVER, WAN, 17, udp(53, 1055, b"b"))),
    "tcp_handshake_age": rec(0, FIX, ip4(HOST, SERVER, 6, tcp(5000, 80, 1, 0, 0x02))) +
                         rec(1, FIX, ip4(SERVER, WAN, 6, tcp(80, 1054, 9, 2, 0x12))) +
                         rec(0, FIX, ip4(HOST, SERVER, 6, tcp(5000, 80, 2, 10, 0x10))) + rec(2, 40),
    "ftp_port": rec(0, FIX, ip4(HOST, SERVER, 6, tcp(1030, 21, 1000, 0, 0x02))) +
                rec(3, 0, b"PORT 192,168,225,20,4,1\r\n") + rec(3, 0, b"PORT 192,168,225,20,4,1\r\n") +
                rec(3, 0x8, b"200 ok\r\n") + rec(1, FIX, ip4(SERVER, WAN, 6, tcp(20, 1055, 7, 0, 0x02))),
    "ftp_port_long": rec(3, 0, b"PORT 1,1,1,1,1,1" + b" " * 3000 + b"\r\n"),
    "ftp_port_grows": rec(3, 0, b"PORT 192,168,225,20,0,1\r\n" + b"x" * 1400),
    "ftp_port_cut": rec(3, 0, b"PORT 192,168,225,20,4"),
    "ftp_pasv": rec(3, 0, b"PASV\r\n") + rec(3, 0x8, b"227 Entering Passive Mode (203,0,113,5,19,137)\r\n"),
    "icmp_error_short_quote": out_udp + rec(1, FIX, ip4(SERVER, WAN, 1, icmp(3, 3, 0, ip4(WAN, SERVER, 17, b"\x04", total=29)))),
    "icmp_error_quote": out_udp + rec(1, FIX, ip4(SERVER, WAN, 1, icmp(11, 0, 0, ip4(WAN, SERVER, 17, udp(1054, 53, b"")[:8], total=29)))),
    "icmp_error_bad_ihl": out_udp + rec(1, FIX, ip4(SERVER, WAN, 1, icmp(3, 1, 0, b"\x4f" + bytes(27)))),
    "icmp_error_out": rec(1, FIX, ip4(SERVER, WAN, 17, udp(53, 1054, b"x"))) + out_udp +
                      rec(0, FIX, ip4(HOST, SERVER, 1, icmp(3, 3, 0, ip4(SERVER, HOST, 17, udp(53, 4000, b"")[:8], total=29)))),
    "echo": rec(0, FIX, ip4(HOST, SERVER, 1, icmp(8, 0, 0x00070001, b"hi"))) +
            rec(1, FIX, ip4(SERVER, WAN, 1, icmp(0, 0, 0x00070001, b"hi"))),
    "frags_out_reverse": rec(0, 0x1, ip4(HOST, SERVER, 17, b"C" * 16, ident=9, frag=4)) +
                         rec(0, 0x1, ip4(HOST, SERVER, 17, udp(4000, 9, b"A" * 24)[:32], ident=9, frag=0x2000)),
    "frags_in_held_aged": rec(1, 0x1, ip4(SERVER, WAN, 17, b"D" * 8, ident=3, frag=0x2001)) + rec(2, 63) + rec(2, 63),
    "frag_first_tiny_tcp": rec(0, 0x1, ip4(HOST, SERVER, 6, b"\x04\x06\x00\x15\x00\x00\x00\x01", ident=4, frag=0x2000)),
    "spoofed": rec(1, FIX, ip4(HOST, SERVER, 17, udp(1, 2, b""))) + rec(1, FIX, ip4(SERVER, HOST, 17, udp(1, 2, b""))),
}
os.makedirs("fuzz_nat", exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join("fuzz_nat", name), "wb") as f:
        f.write(data)
