#!/usr/bin/env python3
"""A 27.010 initiator (basic option) on a serial pty, for whole-chip checks.

Written from 3GPP TS 27.010: frames F9 | address | control | length | info |
FCS | F9, the FCS the reflected CRC-8 (x^8 + x^2 + x + 1) from 0xFF over
address, control and length (and the information of UI frames), sent
complemented. This side is the initiator: its commands carry C/R 1.

  cmux_initiator.py PTY

Runs the checks below against a module whose port is already multiplexed
and prints one line per check ("PASS name" or "FAIL name: why"); the exit
status is the number of failures. The last check closes the multiplexer
down (DISC on DLCI 0) and expects the plain port to answer "AT" again.
"""
import os
import random
import select
import sys
import termios
import time
import tty

FLAG = 0xF9
SABM, UA, DM, DISC, UIH, UI = 0x2F, 0x63, 0x0F, 0x43, 0xEF, 0x03
PF = 0x10


def fcs(data):
    crc = 0xFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xE0 if crc & 1 else crc >> 1
    return ~crc & 0xFF


def frame(dlci, control, info=b"", command=True):
    head = bytes([(dlci << 2) | (2 if command else 0) | 1, control])
    n = len(info)
    head += bytes([(n << 1) | 1]) if n < 128 else bytes([(n << 1) & 0xFE, n >> 7])
    check = fcs(head + info) if (control & ~PF) == UI else fcs(head)
    return bytes([FLAG]) + head + info + bytes([check, FLAG])


def msg(kind, value=b"", command=True):
    return bytes([kind | (2 if command else 0), (len(value) << 1) | 1]) + value


class Port:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        self.pending = b""

    def send(self, data):
        os.write(self.fd, data)

    def read_for(self, seconds):
        end = time.monotonic() + seconds
        out = b""
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return out
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                out += os.read(self.fd, 4096)

    def frames(self, seconds, until=None):
        """Frames read within seconds (stops early once until(frames) holds)."""
        got = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.pending += self.read_for(0.05)
            got += self._parse()
            if until is not None and until(got):
                break
        return got

    def _parse(self):
        out = []
        buf = self.pending
        while True:
            at = buf.find(bytes([FLAG]))
            if at < 0:
                buf = b""
                break
            while at + 1 < len(buf) and buf[at + 1] == FLAG:
                at += 1
            if at + 4 > len(buf):
                buf = buf[at:]
                break
            a, c, l1 = buf[at + 1], buf[at + 2], buf[at + 3]
            n, hl = l1 >> 1, 3
            if not l1 & 1:
                if at + 5 > len(buf):
                    buf = buf[at:]
                    break
                n |= buf[at + 4] << 7
                hl = 4
            total = 1 + hl + n + 2
            if at + total > len(buf):
                buf = buf[at:]
                break
            raw = buf[at:at + total]
            info = raw[1 + hl:1 + hl + n]
            ok = raw[-1] == FLAG and raw[-2] == (fcs(raw[1:1 + hl] + info) if (c & ~PF) == UI
                                                 else fcs(raw[1:1 + hl]))
            out.append({"dlci": a >> 2, "cr": (a >> 1) & 1, "control": c, "info": info, "raw": raw, "ok": ok})
            buf = buf[at + total - 1:]
        self.pending = buf
        return out


def data_of(frames, dlci):
    return b"".join(f["info"] for f in frames if f["dlci"] == dlci and (f["control"] & ~PF) == UIH)


def answer_mscs(port, frames):
    """A host answers the module's MSC commands; they are left out."""
    rest = []
    for f in frames:
        if f["dlci"] == 0 and f["info"][:1] == b"\xe3" and len(f["info"]) >= 4:
            port.send(frame(0, UIH, msg(0xE1, f["info"][2:2 + (f["info"][1] >> 1)], False)))
        else:
            rest.append(f)
    return rest


def at_everywhere(port, seconds):
    """AT on DLCIs 1-3, sent again every 250 ms on a DLCI that has not
    answered yet (a frame the module's decoder was still inside when it came
    is lost with that frame); the DLCIs answered OK within seconds."""
    answered, got = set(), []
    end = time.monotonic() + seconds
    while len(answered) < 3 and time.monotonic() < end:
        for d in (1, 2, 3):
            if d not in answered:
                port.send(frame(d, UIH, b"AT\r"))
        got += answer_mscs(port, port.frames(min(0.25, max(0.0, end - time.monotonic()))))
        answered |= {d for d in (1, 2, 3) if b"OK\r\n" in data_of(got, d)}
    return answered


def line_seconds(n):
    """How long n octets take on the line at 115,200 bit/s (10 bits each)."""
    return n * 10 / 115200


def main():
    port = Port(sys.argv[1])
    failures = 0

    def check(name, ok, why=""):
        nonlocal failures
        print(("PASS " if ok else "FAIL ") + name + ("" if ok else ": " + why), flush=True)
        if not ok:
            failures += 1

    port.read_for(0.2)
    port.send(frame(1, SABM | PF))
    got = port.frames(0.5)
    check("SABM on DLCI 1 before DLCI 0 gets nothing", got == [], repr(got))

    port.send(frame(0, SABM | PF))
    got = port.frames(2, lambda f: len(f) >= 1)
    check("SABM on DLCI 0 gets UA F9 03 73 01 D7 F9",
          len(got) == 1 and got[0]["raw"] == bytes.fromhex("F90373 01D7F9".replace(" ", "")),
          repr([f["raw"].hex() for f in got]))

    port.send(frame(0, SABM | PF))
    got = port.frames(0.5)
    check("a second SABM on DLCI 0 gets nothing", got == [], repr(got))

    port.send(frame(2, DISC | PF))
    got = port.frames(2, lambda f: len(f) >= 1)
    check("DISC on DLCI 2 never opened gets DM",
          len(got) == 1 and got[0]["dlci"] == 2 and got[0]["control"] == DM | PF, repr(got))

    pn = bytes([0x01, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x03, 0x02])
    port.send(frame(0, UIH, msg(0x81, pn)))
    got = port.frames(2, lambda f: len(f) >= 1)
    check("PN for DLCI 1 with N1 256 is echoed",
          len(got) == 1 and got[0]["info"] == msg(0x81, pn, False) and got[0]["ok"], repr(got))

    port.send(frame(0, UIH, msg(0x21, b"27.010 test pattern")))
    got = port.frames(2, lambda f: len(f) >= 1)
    check("Test is echoed", len(got) == 1 and got[0]["info"] == msg(0x21, b"27.010 test pattern", False),
          repr(got))

    for d in (1, 2, 3):
        port.send(frame(d, SABM | PF))
    got = answer_mscs(port, port.frames(2, lambda f: sum(x["control"] == UA | PF for x in f) >= 3))
    check("SABM on DLCIs 1-3 after DLCI 0 get UA",
          sorted(f["dlci"] for f in got if f["control"] == UA | PF) == [1, 2, 3], repr(got))

    port.send(frame(2, UIH, b"AT\r"))
    got = answer_mscs(port, port.frames(3, lambda f: b"OK\r\n" in data_of(f, 2)))
    others = [f for f in got if f["dlci"] not in (0, 2)]
    check("AT on DLCI 2 is answered OK on DLCI 2 only",
          b"OK\r\n" in data_of(got, 2) and not others, repr(got))

    port.send(frame(2, UIH, b"AT+CMUX?\r"))
    got = answer_mscs(port, port.frames(3, lambda f: b"OK\r\n" in data_of(f, 2)))
    check("+CMUX? in mux mode gives the multiplexer's N1 31 and port speed 5",
          b"+CMUX: 0,0,5,31,10,3,30,10,2" in data_of(got, 2), repr(data_of(got, 2)))

    # Bad input: PN for DLCI 9, MSC for DLCI 5, a message running past its
    # frame, random bytes; then a valid SABM is still answered.
    port.send(frame(0, UIH, msg(0x81, bytes([0x09, 0, 0, 10, 31, 0, 3, 2]))))
    port.send(frame(0, UIH, msg(0xE1, bytes([(5 << 2) | 3, 0x8D]))))
    port.send(frame(0, UIH, bytes([0xE3, 0x0B, 0x07, 0x8D])))
    rnd = bytes((i * 73 + 41) & 0xFF for i in range(1024)).replace(bytes([FLAG]), b"\x00")
    port.send(rnd)
    got = answer_mscs(port, port.frames(1))
    check("bad control messages and noise get nothing", got == [], repr(got))
    port.send(frame(3, DISC | PF))
    port.send(frame(3, SABM | PF))
    got = answer_mscs(port, port.frames(2, lambda f: sum(x["control"] == UA | PF for x in f) >= 2))
    check("a valid DISC and SABM are still answered",
          [f["control"] for f in got if f["dlci"] == 3] == [UA | PF, UA | PF], repr(got))

    # A length above N1 and random bytes cost at most one frame: DLCIs 1-3
    # answer AT within a second of the bad input crossing the line.
    bad = bytes.fromhex("F903EFFEFF")
    port.send(bad)
    answered = at_everywhere(port, 1 + line_seconds(len(bad)))
    check("after F9 03 EF FE FF (32,767 octets claimed) DLCIs 1-3 answer AT within a second",
          answered == {1, 2, 3}, repr(sorted(answered)))
    answer_mscs(port, port.frames(0.5))
    noise = random.Random(161).randbytes(5000)
    port.send(noise)
    answered = at_everywhere(port, 1 + line_seconds(len(noise)))
    check("after 5,000 random bytes DLCIs 1-3 answer AT within a second", answered == {1, 2, 3},
          repr(sorted(answered)))
    answer_mscs(port, port.frames(0.5))

    port.send(frame(0, DISC | PF))
    got = port.frames(2, lambda f: any(x["dlci"] == 0 and x["control"] == UA | PF for x in f))
    check("DISC on DLCI 0 gets UA", any(f["dlci"] == 0 and f["control"] == UA | PF for f in got), repr(got))

    time.sleep(0.5)
    port.read_for(0.3)
    port.send(b"AT\r")
    plain = b""
    end = time.monotonic() + 3
    while b"OK\r\n" not in plain and time.monotonic() < end:
        plain += port.read_for(0.1)
    check("after the close-down AT on the plain port gets OK", b"OK\r\n" in plain, repr(plain))
    return failures


if __name__ == "__main__":
    sys.exit(main())
