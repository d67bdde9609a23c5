#!/usr/bin/env python3
"""A USB host's own client of the modem's data services, on the module's
usb-net-ctl.sock: one framed packet per datagram each way.

usage: usb_net_ctl_host.py RUN_DIR STEP
  rewrite   the endpoint rewrites and pass-through (the relay bound first)
  early     one request while DTR is down: it must be answered
  data      binds mux id 1, starts a call on "internet", and pings the
            gateway through the function's data path on usb-net.sock

Prints one line per check ("ok ..." or "FAIL ...") and exits 1 on a failure.
"""
import os
import socket
import struct
import sys
import tempfile

WDS, DMS, WDA = 0x01, 0x02, 0x1A
HOST_EP = (2, 7)
WINDOW = 5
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


def checksum(b):
    if len(b) % 2:
        b += b'\0'
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def echo_request(src, dst, ident, seq, payload):
    icmp = struct.pack('!BBHHH', 8, 0, 0, ident, seq) + payload
    icmp = icmp[:2] + struct.pack('!H', checksum(icmp)) + icmp[4:]
    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(icmp), ident, 0, 64, 1, 0, socket.inet_aton(src),
                     socket.inet_aton(dst))
    ip = ip[:10] + struct.pack('!H', checksum(ip)) + ip[12:]
    return ip + icmp


def muxed(mux_id, packet):
    """A transfer of the data path: pad, mux id, padded length, packet, pad."""
    pad = (4 - len(packet) % 4) % 4
    return struct.pack('!BBH', pad, mux_id, len(packet) + pad) + packet + b'\0' * pad


def data(h):
    frame, t = h.ask(WDS, 0xA2, tlv(0x10, ep(HOST_EP)) + tlv(0x11, b'\x01'))
    check(result(t) == (0, 0), 'bind to mux id 1 accepted %r' % (result(t),))
    frame, t = h.ask(WDS, 0x20, tlv(0x14, b'internet') + tlv(0x19, b'\x04'))
    check(result(t) == (0, 0), 'start on "internet" %r' % (result(t),))
    check(t.get(0x13) == b'\x01', 'the call is on mux id 1: %r' % t.get(0x13))
    while not any(hdr[0] == 4 and hdr[2] == 0x22 for _, hdr, _ in h.indications):
        p = h.s.recv(65536)
        h.indications.append(parse(p))
    st = [t for _, hdr, t in h.indications if hdr[2] == 0x22][0]
    check(st.get(0x01, b'')[:1] == b'\x02', 'connected indication %r' % st.get(0x01))

    path = os.path.join(h.dir, 'data.sock')
    d = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    d.bind(path)
    d.settimeout(10)
    to = os.path.join(os.path.dirname(h.to), 'usb-net.sock')
    try:
        payload = bytes(range(56))
        got = None
        for seq in range(1, 6):   # the first echo may beat the data path's opening
            d.sendto(muxed(1, echo_request('10.0.2.15', '10.0.2.2', 0x4242, seq, payload)), to)
            try:
                while True:
                    t = d.recv(65536)
                    if len(t) >= 4 + 28 and t[1] == 1 and t[4 + 9] == 1 and t[4 + 20] == 0:
                        got = t
                        break
            except socket.timeout:
                continue
            break
        check(got is not None, 'an echo reply came back on usb-net.sock')
        if got is not None:
            pad, mux, length = struct.unpack_from('!BBH', got, 0)
            ip = got[4:4 + length - pad]
            check(mux == 1, 'the reply is on mux id 1')
            check(ip[12:16] == socket.inet_aton('10.0.2.2') and ip[16:20] == socket.inet_aton('10.0.2.15'),
                  'from the gateway to the call\'s address')
            check(ip[20 + 4:20 + 6] == struct.pack('!H', 0x4242) and ip[28:] == payload,
                  'the reply carries the request\'s id and payload byte for byte')
        # Bursts with the reader paused: every echo comes back whole, once.
        # A burst is as many frames as the function's downlink keeps in
        # flight (five transmit records; a sixth frame would be dropped
        # there, as a network interface drops past its queue).
        burst = {seq: bytes((seq * 7 + i) & 0xFF for i in range(1024)) for seq in range(100, 164)}
        seqs = sorted(burst)
        seen = {}
        try:
            for at in range(0, len(seqs), WINDOW):
                window = seqs[at:at + WINDOW]
                for seq in window:
                    d.sendto(muxed(1, echo_request('10.0.2.15', '10.0.2.2', 0x4343, seq, burst[seq])), to)
                while not all(seq in seen for seq in window):
                    t = d.recv(65536)
                    pad, mux, length = struct.unpack_from('!BBH', t, 0)
                    ip = t[4:4 + length - pad]
                    if mux == 1 and ip[9] == 1 and ip[20] == 0 and ip[24:26] == struct.pack('!H', 0x4343):
                        seq = struct.unpack_from('!H', ip, 26)[0]
                        seen[seq] = seen.get(seq, 0) + (1 if ip[28:] == burst.get(seq) else 100)
        except socket.timeout:
            pass
        check(sorted(seen) == seqs and set(seen.values()) == {1},
              '%d echoes in bursts of %d came back whole and once each (%d seen)' % (len(seqs), WINDOW, len(seen)))
    finally:
        d.close()
        os.unlink(path)


def main():
    run_dir, step = sys.argv[1], sys.argv[2]
    h = Host(run_dir)
    try:
        {'rewrite': rewrite, 'early': early, 'data': data}[step](h)
    except (socket.timeout, AssertionError, struct.error) as e:
        check(False, 'exchange: %r' % e)
    finally:
        h.close()
    sys.exit(1 if failures else 0)


if __name__ == '__main__':
    main()
