#!/usr/bin/env python3
"""The benchmark's DTLS and IPv6 rows against real peers on the host: a
DTLS transmit test to openssl's s_server -dtls1_2 (its certificate from a
CA made here, the CA pushed with diag_client), and a TCP transmit test over
IPv6 to fec0::2, a socat sink on the host's ::1.

  bench_peers_session.py CHIP_DIR FOLDER PORT_BASE DIAG_CLIENT

Prints one line per check ("PASS name" or "FAIL name: why"); the exit
status is the number of failures.
"""
import os
import subprocess
import sys
import time

import session_lines
from bench_session import expected_stream, file_reaches, listening, make_credentials, socat
from session_lines import Console, call_up, check, demo_up_with_a_call, diag


def dtls_row(c, chip_dir, tool, folder, base):
    q = base + 6
    check("credentials made", make_credentials(folder))
    diag(chip_dir, tool, "mkdir", "/datatx")
    rc, out = diag(chip_dir, tool, "push", os.path.join(folder, "ca.pem"), "/datatx/ca.pem")
    check("diag_client push ca.pem", rc == 0, out)
    c.answers("cert convert ca_list", "cert convert ca_list /datatx/ca.pem out ca_list.bin\r",
              "Certificate converted and stored in FLASH successfully!")
    c.answers("ssl start client", "ssl start client\r", "SSL client started")
    c.answers("ssl config client DTLS1.2", "ssl config client protocol DTLS1.2\r", "BLV_Shell/Net> ")
    c.answers("ssl cert client ca_list", "ssl cert client ca_list ca_list.bin\r", "ca_list.bin loaded from FLASH")
    got = os.path.join(folder, "dtls_server.out")
    with open(got, "wb") as out:
        server = subprocess.Popen(["openssl", "s_server", "-quiet", "-dtls1_2", "-accept", "127.0.0.1:%d" % q,
                                   "-cert", os.path.join(folder, "srv.pem"), "-key", os.path.join(folder, "srv.key")],
                                  stdin=subprocess.PIPE, stdout=out, stderr=subprocess.DEVNULL)
    try:
        check("s_server -dtls1_2 bound", listening(q, "udp"))
        c.answers("benchtx ssl over DTLS to s_server", "benchtx 10.0.2.2 %d ssl 200 1 20 0\r" % q,
                  "The certificate is trusted", "Results for SSL Transmit test:",
                  "Successfully processed the command on App 0", timeout=90)
        want = expected_stream(20, 200)
        data = file_reaches(got, len(want), 15.0)
        check("s_server got every decrypted datagram", data == want, "%d bytes" % len(data))
        c.answers("benchquit tx after dtls", "benchquit tx\r", "BLV_Shell/Net> ")
    finally:
        server.terminate()
        server.wait()


def ipv6_row(c, chip_dir, folder, base):
    p = base + 7
    path = os.path.join(folder, "tcp6.bin")
    sink = socat("-u", "TCP6-LISTEN:%d,bind=[::1],reuseaddr" % p, "CREATE:" + path)
    try:
        deadline = time.time() + 10
        while time.time() < deadline and sink.poll() is None:
            with open("/proc/net/tcp6") as f:
                if any(line.split()[1].endswith(":%04X" % p) for line in f.readlines()[1:]):
                    break
            time.sleep(0.02)
        check("socat sink listens on ::1", sink.poll() is None)
        call_up(chip_dir, "ipv6", "an IPv6 call up")
        # the address is usable once its detection is over: a refused
        # connection is tried again
        typed = "benchtx fec0::2 %d tcp 1000 1 100 0 v6\r" % p
        sent = "\nSent 100/100 messages, 100000 bytes to fec0::2 %d\n" % p
        for _ in range(20):
            c.con.send(typed)
            if c.con.expect_exact([sent, "Connection failed."], timeout=120) == 0:
                break
            c.con.expect_exact("Successfully processed the command on App 0", timeout=30)
            c.con.send("benchquit tx\r")
            c.con.expect_exact("BLV_Shell/Net> ", timeout=30)
            time.sleep(1)
        c.answers("benchtx tcp over IPv6 to fec0::2", "", "Results for TCP Transmit test:",
                  "Successfully processed the command on App 0", timeout=120)
        try:
            sink.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        data = open(path, "rb").read() if os.path.exists(path) else b""
        check("the IPv6 sink got every message byte for byte", data == expected_stream(100, 1000),
              "%d bytes" % len(data))
        c.answers("benchquit tx after IPv6", "benchquit tx\r", "BLV_Shell/Net> ")
    finally:
        if sink.poll() is None:
            sink.terminate()
        sink.wait()


def main():
    chip_dir, folder, base, tool = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    c = Console(os.path.join(chip_dir, "tty", "uart3"))
    if not demo_up_with_a_call(c, chip_dir):
        return session_lines.failures
    c.answers("blv", "blv\r", "BLV_Shell> ")
    c.answers("Net is entered", "Net\r", "BLV_Shell/Net> ")
    ipv6_row(c, chip_dir, folder, base)
    dtls_row(c, chip_dir, tool, folder, base)
    return session_lines.failures


if __name__ == "__main__":
    sys.exit(main())
