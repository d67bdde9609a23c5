#!/usr/bin/env python3
"""A developer measuring throughput with the Net group's benchmark rows: a
terminal on debug UART 1 typed with pexpect, the data call brought up on the
control socket, socat as sink on the host's loopback (10.0.2.2 from the
module) and bench_udp_sender.py feeding a UDP receive test through a host
port the modem's packet network forwards to the module.

  bench_session.py CHIP_DIR SENDER FOLDER PORT_BASE

Prints one line per check ("PASS name" or "FAIL name: why"); the exit
status is the number of failures.
"""
import os
import re
import socket
import struct
import subprocess
import sys
import time
import tty

import pexpect
from pexpect import fdpexpect

failures = 0


def check(name, ok, why=""):
    global failures
    if ok:
        print("PASS " + name, flush=True)
    else:
        failures += 1
        print("FAIL %s: %s" % (name, why), flush=True)


def control(chip_dir, line, sock="apps.ctl"):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(os.path.join(chip_dir, sock))
        s.sendall(line.encode())
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while True:
            got = s.recv(512)
            if not got:
                return reply.decode(errors="replace")
            reply += got


class Console:
    def __init__(self, path):
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        self.con = fdpexpect.fdspawn(fd, timeout=60, encoding="latin-1", codec_errors="replace")

    def answers(self, name, typed, *texts, timeout=60):
        """Types a line and waits for its texts in order; what came before the last."""
        self.con.send(typed)
        seen = ""
        for t in texts:
            try:
                self.con.expect_exact(t, timeout=timeout)
                seen += self.con.before + t
            except (pexpect.TIMEOUT, pexpect.EOF):
                check(name, False, "typed %r, expected %r, got %r" % (typed, t, self.con.before[-2000:]))
                return None
        check(name, True)
        return seen


def listening(port, proto="tcp", wait_s=10.0):
    """True once something listens on 127.0.0.1:port (polled)."""
    want = "0100007F:%04X" % port
    table = "/proc/net/" + proto
    deadline = time.time() + wait_s
    while time.time() < deadline:
        with open(table) as f:
            for line in f.readlines()[1:]:
                if line.split()[1] == want:
                    return True
        time.sleep(0.02)
    return False


def socat(*args):
    return subprocess.Popen(["socat"] + list(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def expected_stream(count, size):
    out = bytearray()
    pattern = bytes(i & 0xFF for i in range(max(0, size - 22)))
    for n in range(count):
        if size >= 22:
            out += b"[START]\0" + struct.pack(">II", n, size) + pattern + b"[END]\0"
        elif size >= 4:
            out += struct.pack(">I", n) + bytes(size - 4)
        else:
            out += bytes(size)
    return bytes(out)


def tcp_rows(c, folder, base):
    p, q = base, base + 1
    sink = socat("-u", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % p, "OPEN:/dev/null")
    try:
        check("socat sink listens", listening(p))
        seen = c.answers("benchtx tcp for 5 s to a socat sink", "benchtx 10.0.2.2 %d tcp 500 0 5 0\r" % p,
                         "IOT TCP TX Test", "Sending", " messages, ", "Results for TCP Transmit test:",
                         " throughput ", "**** IOT Throughput Test Completed ****",
                         "Successfully processed the command on App 0", timeout=90)
        if seen is not None:
            m = re.search(r"Sent (\d+)/(\d+) messages, (\d+) bytes to 10\.0\.2\.2 %d" % p, seen)
            check("the sent line counts whole messages", m is not None and int(m.group(3)) == 500 * int(m.group(1))
                  and int(m.group(1)) > 0, repr(seen[-600:]))
            m = re.search(r"in (\d+) seconds (\d+) ms", seen)
            check("the test ran its 5 s", m is not None and int(m.group(1)) >= 5, repr(seen[-600:]))
        c.answers("a second benchtx is refused", "benchtx 10.0.2.2 %d tcp 500 1 10 0\r" % p,
                  "Benchtx operation already running. ", "Failed to process the command on App 0")
        c.answers("benchquit tx", "benchquit tx\r", "BLV_Shell/Net> ")
    finally:
        sink.terminate()
        sink.wait()
    # byte-exact delivery: one connection into a file
    path = os.path.join(folder, "tcp.bin")
    sink = socat("-u", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % q, "CREATE:" + path)
    try:
        check("socat file sink listens", listening(q))
        c.answers("benchtx tcp of 300 messages of 1,000 bytes", "benchtx 10.0.2.2 %d tcp 1000 1 300 0\r" % q,
                  "\nSent 300/300 messages, 300000 bytes to 10.0.2.2 %d\n" % q, "Results for TCP Transmit test:",
                  "Successfully processed the command on App 0", timeout=120)
        try:
            sink.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        data = open(path, "rb").read() if os.path.exists(path) else b""
        want = expected_stream(300, 1000)
        check("the sink got every message byte for byte", data == want,
              "%d bytes, first difference at %s" % (len(data), next((i for i in range(min(len(data), len(want)))
                                                                   if data[i] != want[i]), "the end")))
        c.answers("benchquit tx again", "benchquit tx\r", "BLV_Shell/Net> ")
    finally:
        if sink.poll() is None:
            sink.terminate()
        sink.wait()


def udp_tx_row(c, folder, base):
    u = base + 2
    path = os.path.join(folder, "udp.bin")
    sink = socat("-u", "UDP-RECV:%d,bind=127.0.0.1,reuseaddr" % u, "CREATE:" + path)
    try:
        check("socat UDP sink bound", listening(u, "udp"))
        c.answers("benchtx udp of 20 datagrams", "benchtx 10.0.2.2 %d udp 100 1 20 0\r" % u,
                  "19 send_bytes = 100", "\nSent 20 packets, 2000 bytes to 10.0.2.2 %d (0)\n" % u,
                  "Results for UDP Transmit test:", "Successfully processed the command on App 0", timeout=60)
        deadline = time.time() + 10
        data = b""
        while time.time() < deadline:
            data = open(path, "rb").read() if os.path.exists(path) else b""
            if len(data) >= 2000:
                break
            time.sleep(0.05)
        check("the UDP sink got the 20 messages", data == expected_stream(20, 100), "%d bytes" % len(data))
        c.answers("benchquit tx after udp", "benchquit tx\r", "BLV_Shell/Net> ")
    finally:
        sink.terminate()
        sink.wait()


def udp_rx_row(c, chip_dir, sender, base):
    host_port, port = base + 3, 5001
    pdn = control(chip_dir, "pdn\n", "modem.ctl")
    m = re.search(r"pdn (\d+) ", pdn)
    link = m.group(1) if m else "0"
    fwd = control(chip_dir, "pdn fwd %s udp %d %d\n" % (link, host_port, port), "modem.ctl")
    check("the host port is forwarded to the module", fwd.endswith("ok\n"), repr(pdn + fwd))
    if c.answers("benchrx udp waits", "benchrx udp %d\r" % port, " UDP RX Test", "Local port %d" % port,
                 "Waiting\n") is None:
        return
    ran = subprocess.run([sys.executable, sender, "127.0.0.1", str(host_port), "60", "--size", "200",
                          "--skip", "10,11,40", "--late", "20", "--pause-ms", "5"],
                         capture_output=True, text=True, timeout=60)
    check("the sender ran", ran.returncode == 0 and "sent 57" in ran.stdout, ran.stdout + ran.stderr)
    seen = c.answers("benchrx udp prints the sequence statistics", "", "last_time: sec=", "udp pkts: plan=60 recvd=",
                     "udp pkts of seq: recvd=", "Results for UDP Receive test:",
                     "**** IOT Throughput Test Completed ****", "Successfully processed the command on App 0")
    if seen is not None:
        m = re.search(r"udp pkts: plan=60 recvd=(\d+) drop_ratio=(\d+)/10000", seen)
        n = int(m.group(1)) if m else -1
        check("received at most what was sent, the drops as a ratio",
              m is not None and 0 < n <= 57 and int(m.group(2)) == (60 - n) * 10000 // 60, repr(seen[-800:]))
        m = re.search(r"Received (\d+) bytes from 10\.0\.2\.2:", seen)
        check("bytes are 200 a datagram", m is not None and int(m.group(1)) == 200 * n, repr(seen[-800:]))
    c.answers("benchquit rx", "benchquit rx\r", "BLV_Shell/Net> ")


def main():
    chip_dir, sender, folder, base = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    path = os.path.join(chip_dir, "tty", "uart3")
    deadline = time.time() + 30
    while not os.path.exists(path) and time.time() < deadline:
        time.sleep(0.05)
    c = Console(path)
    try:
        c.con.expect_exact("Successfully Started App 1", timeout=120)
        check("demo tasks started", True)
    except (pexpect.TIMEOUT, pexpect.EOF):
        check("demo tasks started", False, repr(c.con.before))
        return failures
    call = ""
    for _ in range(50):
        call = control(chip_dir, "call up internet ipv4\n")
        if call.endswith("ok\n"):
            break
        time.sleep(0.2)
    check("a call up", call.endswith("ok\n"), repr(call))
    c.answers("blv", "blv\r", "BLV_Shell> ")
    c.answers("Net is entered", "Net\r", "BLV_Shell/Net> ")
    c.answers("benchtx without words prints its usage", "benchtx\r", "14: benchtx [-app <app id: 0/1>] <Rx IP>",
              "BLV_Shell/Net> ")
    tcp_rows(c, folder, base)
    udp_tx_row(c, folder, base)
    udp_rx_row(c, chip_dir, sender, base)
    return failures


if __name__ == "__main__":
    sys.exit(main())
