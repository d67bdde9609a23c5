#!/usr/bin/env python3
"""A developer measuring throughput with the Net group's benchmark rows: a
terminal on debug UART 1 typed with pexpect, the data call brought up on the
control socket, socat as sink on the host's loopback (10.0.2.2 from the
module) and bench_udp_sender.py feeding a UDP receive test through a host
port the modem's packet network forwards to the module.

  bench_session.py CHIP_DIR SENDER FOLDER PORT_BASE DIAG_CLIENT

The TLS rows run against openssl's s_server (module as client) and
s_client (module as server) with a CA made here, its files pushed with
diag_client. A flood row sends 1.4 MB into a sink of its own that stops
reading for a while: every byte arrives and the modem drops nothing.

Prints one line per check ("PASS name" or "FAIL name: why"); the exit
status is the number of failures.
"""
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

import session_lines
from session_lines import Console, check, control, demo_up_with_a_call, diag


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


def file_reaches(path, size, wait_s=10.0):
    """The file's bytes once it holds size of them (or the wait is over)."""
    deadline = time.time() + wait_s
    data = b""
    while time.time() < deadline:
        data = open(path, "rb").read() if os.path.exists(path) else b""
        if len(data) >= size:
            break
        time.sleep(0.05)
    return data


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
    file_row(c, ["socat"], "10.0.2.2", q, "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % q,
             os.path.join(folder, "tcp.bin"), 300, 1000, "of 300 messages of 1,000 bytes",
             "the sink got every message byte for byte", "benchquit tx again", lambda: listening(q))


def file_row(c, socat_cmd, addr, port, listen, path, count, size, what, got_name, quit_name, ready):
    """benchtx sends count messages of size bytes over TCP to addr:port,
    where a socat (socat_cmd, e.g. run in a namespace) listening as listen
    writes the one connection into path: the file must hold every message
    byte for byte. ready() tells when the sink listens."""
    sink = subprocess.Popen(socat_cmd + ["-u", listen, "CREATE:" + path], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        check("socat file sink listens", ready())
        c.answers("benchtx tcp " + what, "benchtx %s %d tcp %d 1 %d 0\r" % (addr, port, size, count),
                  "\nSent %d/%d messages, %d bytes to %s %d\n" % (count, count, count * size, addr, port),
                  "Results for TCP Transmit test:", "Successfully processed the command on App 0", timeout=180)
        try:
            sink.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        data = open(path, "rb").read() if os.path.exists(path) else b""
        want = expected_stream(count, size)
        check(got_name, data == want,
              "%d bytes, first difference at %s" % (len(data), next((i for i in range(min(len(data), len(want)))
                                                                   if data[i] != want[i]), "the end")))
        c.answers(quit_name, "benchquit tx\r", "BLV_Shell/Net> ")
    finally:
        if sink.poll() is None:
            sink.terminate()
        sink.wait()


def paused_sink(port, path, first, pause_s):
    """A TCP sink on 127.0.0.1:port with a small receive buffer that takes
    one connection, reads its first bytes, stops reading for pause_s (its
    window closes and the sender waits), then reads the rest; what came is
    written to path at the end. The listening socket and the thread."""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
    srv.bind(("127.0.0.1", port))
    srv.listen(1)
    srv.settimeout(120)

    def run():
        got = bytearray()
        try:
            conn, _ = srv.accept()
            conn.settimeout(120)
            while len(got) < first:
                piece = conn.recv(65536)
                if not piece:
                    break
                got += piece
            time.sleep(pause_s)
            while True:
                piece = conn.recv(65536)
                if not piece:
                    break
                got += piece
            conn.close()
        except OSError:
            pass
        with open(path, "wb") as f:
            f.write(got)

    t = threading.Thread(target=run)
    t.start()
    return srv, t


def modem_drops(chip_dir):
    """The modem's drop counters: its multiplexer's (bad frames, dropped)
    and the packet network's (dropped, fenced) of every context."""
    text = control(chip_dir, "dmux\n", "modem.ctl") + control(chip_dir, "pdn\n", "modem.ctl")
    pairs = re.findall(r"frames bad (\d+) dropped (\d+)", text) + re.findall(r" dropped (\d+) fenced (\d+)", text)
    return [int(n) for pair in pairs for n in pair], text


def flood_row(c, chip_dir, folder, base):
    """1.4 MB through the module into a sink that stops reading for 1.5 s
    after its first 64 KB: every byte arrives in order, nothing is dropped
    on the way (the sender waits for the window instead)."""
    port, count, size = base + 6, 1000, 1400
    path = os.path.join(folder, "flood.bin")
    srv, t = paused_sink(port, path, 64 << 10, 1.5)
    try:
        c.answers("benchtx tcp of 1.4 MB into a sink that pauses", "benchtx 10.0.2.2 %d tcp %d 1 %d 0\r" % (port, size, count),
                  "\nSent %d/%d messages, %d bytes to 10.0.2.2 %d\n" % (count, count, count * size, port),
                  "Results for TCP Transmit test:", "Successfully processed the command on App 0", timeout=180)
        t.join(60)
        data = open(path, "rb").read() if os.path.exists(path) else b""
        want = expected_stream(count, size)
        check("the paused sink got every message byte for byte", data == want, "%d bytes" % len(data))
        counts, text = modem_drops(chip_dir)
        check("the modem dropped nothing on the way", len(counts) >= 4 and not any(counts), text)
        c.answers("benchquit tx after the flood", "benchquit tx\r", "BLV_Shell/Net> ")
    finally:
        srv.close()
        t.join(5)


def udp_tx_row(c, folder, base):
    u = base + 2
    path = os.path.join(folder, "udp.bin")
    sink = socat("-u", "UDP-RECV:%d,bind=127.0.0.1,reuseaddr" % u, "CREATE:" + path)
    try:
        check("socat UDP sink bound", listening(u, "udp"))
        c.answers("benchtx udp of 20 datagrams", "benchtx 10.0.2.2 %d udp 100 1 20 0\r" % u,
                  "19 send_bytes = 100", "\nSent 20 packets, 2000 bytes to 10.0.2.2 %d (0)\n" % u,
                  "Results for UDP Transmit test:", "Successfully processed the command on App 0", timeout=60)
        data = file_reaches(path, 2000)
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


def make_credentials(folder):
    ca = ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
          "-days", "30"]
    with open(os.path.join(folder, "ext"), "w") as f:
        f.write("subjectAltName=IP:10.0.2.2\n")
    steps = [ca + ["-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=zv-bench-ca"],
             ["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              "srv.key", "-out", "srv.csr", "-subj", "/CN=peer.test"],
             ["openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
              "-out", "srv.pem", "-days", "30", "-extfile", "ext"]]
    for step in steps:
        if subprocess.run(step, cwd=folder, capture_output=True).returncode != 0:
            return False
    return True


def tls_rows(c, chip_dir, tool, folder, base):
    q, h, port = base + 4, base + 5, 5002
    check("credentials made", make_credentials(folder))
    diag(chip_dir, tool, "mkdir", "/datatx")
    for name in ("ca.pem", "srv.pem", "srv.key"):
        rc, out = diag(chip_dir, tool, "push", os.path.join(folder, name), "/datatx/" + name)
        check("diag_client push " + name, rc == 0, out)
    c.answers("cert convert ca_list", "cert convert ca_list /datatx/ca.pem out ca_list.bin\r",
              "Certificate converted and stored in FLASH successfully!")
    c.answers("ssl start client", "ssl start client\r", "SSL client started")
    c.answers("ssl cert client ca_list", "ssl cert client ca_list ca_list.bin\r", "ca_list.bin loaded from FLASH")
    got = os.path.join(folder, "s_server.out")
    with open(got, "wb") as out:
        server = subprocess.Popen(["openssl", "s_server", "-quiet", "-tls1_2", "-no_ticket", "-accept", "127.0.0.1:%d" % q,
                                   "-cert", os.path.join(folder, "srv.pem"), "-key", os.path.join(folder, "srv.key")],
                                  stdin=subprocess.PIPE, stdout=out, stderr=subprocess.DEVNULL)
    try:
        check("s_server listens", listening(q))
        c.answers("benchtx ssl to s_server", "benchtx 10.0.2.2 %d ssl 500 1 40 0\r" % q, "IOT SSL TX Test",
                  "The certificate is trusted", "\nSent 40/40 messages, 20000 bytes to 10.0.2.2 %d\n" % q,
                  "Results for SSL Transmit test:", "Successfully processed the command on App 0", timeout=90)
        want = expected_stream(40, 500)
        data = file_reaches(got, len(want))
        check("s_server got every decrypted byte", data == want, "%d bytes" % len(data))
        c.answers("benchquit tx after ssl", "benchquit tx\r", "BLV_Shell/Net> ")
    finally:
        server.terminate()
        server.wait()
    # the module as TLS server, s_client sending a file through a forwarded port
    c.answers("cert convert cert", "cert convert cert /datatx/srv.pem key /datatx/srv.key out srv.bin\r",
              "Certificate converted and stored in FLASH successfully!")
    c.answers("ssl start server", "ssl start server\r", "SSL server started")
    c.answers("ssl cert server cert", "ssl cert server cert srv.bin\r", "srv.bin loaded from FLASH")
    pdn = control(chip_dir, "pdn\n", "modem.ctl")
    m = re.search(r"pdn (\d+) ", pdn)
    fwd = control(chip_dir, "pdn fwd %s tcp %d %d\n" % (m.group(1) if m else "0", h, port), "modem.ctl")
    check("a TCP host port is forwarded to the module", fwd.endswith("ok\n"), repr(fwd))
    if c.answers("benchrx ssl waits", "benchrx ssl %d\r" % port, " SSL RX Test", "\nWaiting\n") is None:
        return
    text = os.path.join(folder, "lines.txt")
    with open(text, "w") as f:
        for i in range(100):
            f.write("line %03d of the text the module decrypts\n" % i)
    size = os.path.getsize(text)
    with open(text, "rb") as src:
        client = subprocess.run(["openssl", "s_client", "-quiet", "-no_ign_eof", "-tls1_2", "-no_ticket", "-connect",
                                 "127.0.0.1:%d" % h, "-CAfile", os.path.join(folder, "ca.pem")],
                                stdin=src, capture_output=True, timeout=60)
    check("s_client sent its file", client.returncode == 0, client.stderr.decode(errors="replace")[-400:])
    c.answers("benchrx ssl counts only the decrypted bytes", "", "\nReceived %d bytes from 10.0.2.2:" % size,
              "Results for SSL Receive test:", "\nWaiting\n")
    c.answers("benchquit rx ends the ssl receive test", "benchquit rx\r", "**** IOT Throughput Test Completed ****",
              "Successfully processed the command on App 0")


def main():
    chip_dir, sender, folder, base, tool = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
    c = Console(os.path.join(chip_dir, "tty", "uart3"))
    if not demo_up_with_a_call(c, chip_dir):
        return session_lines.failures
    c.answers("blv", "blv\r", "BLV_Shell> ")
    c.answers("Net is entered", "Net\r", "BLV_Shell/Net> ")
    c.answers("benchtx without words prints its usage", "benchtx\r", "14: benchtx [-app <app id: 0/1>] <Rx IP>",
              "BLV_Shell/Net> ")
    tcp_rows(c, folder, base)
    flood_row(c, chip_dir, folder, base)
    udp_tx_row(c, folder, base)
    udp_rx_row(c, chip_dir, sender, base)
    tls_rows(c, chip_dir, tool, folder, base)
    return session_lines.failures


if __name__ == "__main__":
    sys.exit(main())
