#!/usr/bin/env python3
"""Seeds of fuzz_ip6_input: records {kind, length, datagram} as the target
reads them. Run from this directory: python3 ip6_input_seeds.py"""
import ipaddress
import os
import struct


def a(text):
    return ipaddress.IPv6Address(text).packed


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ip6(src, dst, nxt, payload, hops=64):
    return struct.pack("!IHBB", 0x60000000, len(payload), nxt, hops) + src + dst + payload


def icmp6(src, dst, typ, code, rest, body, hops=255):
    msg = struct.pack("!BBHI", typ, code, 0, rest) + body
    pseudo = src + dst + struct.pack("!I3xB", len(msg), 58)
    c = csum(pseudo + msg)
    msg = msg[:2] + struct.pack("!H", c) + msg[4:]
    return ip6(src, dst, 58, msg, hops)


def rec(kind, data=b""):
    if kind & 0x80:
        return bytes([kind])
    return bytes([kind]) + struct.pack("!H", len(data)) + data


ME = a("fe80::200:ff:fe00:5")
PEER = a("fe80::99")
SN = a("ff02::1:ff00:5")
MAC = bytes([2, 0, 0, 0, 0, 0x99])
G = a("2001:db8::1")
FAR = a("2001:db8::99")


def frag(nxt, ident, off, more, data):
    return ip6(FAR, G, 44, struct.pack("!BBHI", nxt, 0, off | (1 if more else 0), ident) + data)


seeds = {
    "echo_ecm": rec(0, icmp6(PEER, ME, 128, 0, 0x10001, b"ping")),
    "ns_ecm": rec(0, icmp6(PEER, SN, 135, 0, 0, ME + bytes([1, 1]) + MAC)),
    "ns_option_zero": rec(0, icmp6(PEER, SN, 135, 0, 0, ME + bytes([1, 0]) + MAC)),
    "ns_option_past_end": rec(0, icmp6(PEER, SN, 135, 0, 0, ME + bytes([1, 4]) + MAC)),
    "ra_prefix": rec(0, icmp6(PEER, a("ff02::1"), 134, 0, 64 << 24 | 1800,
                              bytes(8) + bytes([1, 1]) + MAC +
                              struct.pack("!BBBBIII", 3, 4, 64, 0xC0, 86400, 14400, 0) + a("2001:db8:1::"))),
    "na_unsolicited": rec(0, icmp6(PEER, a("ff02::1"), 136, 0, 0x20000000, PEER + bytes([2, 1]) + MAC)),
    "send_and_resolve": rec(0, icmp6(a("fe80::77"), ME, 128, 0, 1, b"x")) + rec(0x8A) +
                        rec(0, icmp6(a("fe80::77"), ME, 136, 0, 0x60000000, a("fe80::77") + bytes([2, 1]) + MAC)),
    "hbh_c2": rec(1, ip6(FAR, G, 0, bytes([58, 0, 0xC2, 2, 0, 0, 1, 0]) +
                         icmp6(FAR, G, 128, 0, 1, b"")[40:])),
    "frags_reverse": rec(1, frag(17, 7, 16, False, b"B" * 8)) + rec(1, frag(17, 7, 8, True, b"A" * 8)) +
                     rec(1, frag(17, 7, 0, True, struct.pack("!HHHH", 1, 2, 32, 0))),
    "frag_timeout": rec(1, frag(58, 9, 0, True, b"C" * 16)) + rec(0x86),
    "routing_type0": rec(1, ip6(FAR, G, 43, bytes([59, 2, 0, 1, 0, 0, 0, 0]) + a("2001:db8::5"))),
    "too_big": rec(1, icmp6(FAR, G, 2, 0, 1000, ip6(G, FAR, 59, b"")) ),
    "truncated": rec(1, ip6(FAR, G, 59, b"abc")[:40] + b"a"),
}
os.makedirs("fuzz_ip6_input", exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join("fuzz_ip6_input", name), "wb") as f:
        f.write(data)
