#!/usr/bin/env python3
"""A USB host's own client of the modem's data services, on the module's
usb-net-ctl.sock: one framed packet per datagram each way.

usage: usb_net_ctl_host.py RUN_DIR STEP
  rewrite   the endpoint rewrites and pass-through (the relay bound first)
  early     one request while DTR is down: it must be answered

Prints one line per check ("ok ..." or "FAIL ...") and exits 1 on a failure.
"""
import os
import socket
import struct
import sys
import tempfile

WDS, DMS, WDA = 0x01, 0x02, 0x1A
HOST_EP = (2, 7)
failures = 0


def check(cond, what):
    global failures
    print(("ok " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures += 1


def tlv(t, v):
    return struct.pack('<BH', t, len(v)) + v


def ep(e):
    return struct.pack('<II', *e)


def packet(service, client, txn, msg, tlvs):
    message = struct.pack('<BHHH', 0, txn, msg, len(tlvs)) + tlvs
    return struct.pack('<BHBBB', 1, 5 + len(message), 0, service, client) + message


def parse(p):
    """(frame header, service header, {type: value}) of a packet."""
    if_type, length, flags, service, client = struct.unpack_from('<BHBBB', p, 0)
    ctl, txn, msg, tlv_len = struct.unpack_from('<BHHH', p, 6)
    assert length == len(p) - 1 and tlv_len == len(p) - 13, 'lengths'
    tlvs, at = {}, 13
    while at < len(p):
        t, n = struct.unpack_from('<BH', p, at)
        tlvs[t] = p[at + 3:at + 3 + n]
        at += 3 + n
    return (if_type, flags, service, client), (ctl, txn, msg), tlvs


class Host:
    def __init__(self, run_dir):
        self.dir = tempfile.mkdtemp(prefix='usbnetctl')
        self.path = os.path.join(self.dir, 'host.sock')
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.s.bind(self.path)
        self.s.settimeout(10)
        self.to = os.path.join(run_dir, 'usb-net-ctl.sock')
        self.txn = 0

    def close(self):
        self.s.close()
        os.unlink(self.path)
        os.rmdir(self.dir)

    def ask(self, service, msg, tlvs, client=1):
        """Sends a request; the response to it (indications before it are kept)."""
        self.txn += 1
        self.s.sendto(packet(service, client, self.txn, msg, tlvs), self.to)
        while True:
            p = self.s.recv(65536)
            frame, hdr, t = parse(p)
            if hdr[0] == 2 and hdr[1] == self.txn and hdr[2] == msg:
                return frame, t
            self.indications.append((frame, hdr, t))

    indications = []


def result(t):
    return struct.unpack('<HH', t.get(0x02, b'\xff\xff\xff\xff'))


def rewrite(h):
    # The data format with the host's endpoint: the modem refuses any other
    # endpoint than the function's, so success says it came rewritten.
    frame, t = h.ask(WDA, 0x20, tlv(0x10, struct.pack('<I', 0)) + tlv(0x11, struct.pack('<I', 2)) + tlv(0x17, ep(HOST_EP)))
    check(frame == (1, 0x80, WDA, 1), 'data-format response framed for client 1 of WDA')
    check(result(t) == (0, 0), 'data format with the host endpoint accepted %r' % (result(t),))
    check(t.get(0x11) == struct.pack('<I', 2), 'data format echoes the link protocol')
    frame, t = h.ask(WDA, 0x20, tlv(0x11, struct.pack('<I', 2)))
    check(result(t) == (0, 0), 'data format without the endpoint accepted')
    frame, t = h.ask(WDS, 0xA2, tlv(0x10, ep(HOST_EP)) + tlv(0x11, b'\x01'))
    check(result(t) == (0, 0), 'bind to mux id 1 with the host endpoint accepted %r' % (result(t),))
    for family in (4, 6):
        frame, t = h.ask(WDS, 0x20, tlv(0x14, b'internet') + tlv(0x19, bytes([family])))
        check(result(t) == (0, 0), 'start on "internet" family %d %r' % (family, result(t)))
        check(t.get(0x14) == ep(HOST_EP), 'start response names the host endpoint: %r' % t.get(0x14))
    frame, t = h.ask(WDS, 0xA4, b'')
    lst = t.get(0x10, b'')
    check(len(lst) >= 1 and lst[0] == 2 and len(lst) == 1 + 2 * 16, 'throughput lists both calls')
    for i in range(lst[0] if lst else 0):
        check(lst[1 + 16 * i:9 + 16 * i] == ep(HOST_EP), 'throughput entry %d names the host endpoint' % i)
    frame, t = h.ask(DMS, 0x7F, tlv(0x10, b'\x01\x02\x03'), client=4)
    check(frame == (1, 0x80, DMS, 4), 'another service answers its own client')
    check(result(t) == (1, 57), 'another service answers as it does its router clients %r' % (result(t),))


def early(h):
    frame, t = h.ask(DMS, 0x7F, b'', client=5)
    check(frame == (1, 0x80, DMS, 5) and result(t) == (1, 57), 'a request before DTR is answered')


def main():
    run_dir, step = sys.argv[1], sys.argv[2]
    h = Host(run_dir)
    try:
        {'rewrite': rewrite, 'early': early}[step](h)
    except (socket.timeout, AssertionError, struct.error) as e:
        check(False, 'exchange: %r' % e)
    finally:
        h.close()
    sys.exit(1 if failures else 0)


if __name__ == '__main__':
    main()
