#!/usr/bin/env python3
"""An application of the module blocked on a TCP connection when the data
call under it drops: the Net group's "benchrx tcp" on debug UART 1 (typed
with pexpect), a host client reaching it through a host port the modem's
packet network forwards, and "pdn drop" on the modem's control socket.

  call_drop_session.py CHIP_DIR PORT_BASE

The receive returns at once when the call goes (the module's socket is
gone, not left ESTABLISHED), no stream socket is left once the test is
stopped, and a new listener on the same port accepts a connection once
the call is up again.

Prints one line per check ("PASS name" or "FAIL name: why"); the exit
status is the number of failures.
"""
import os
import re
import socket
import sys
import time

import session_lines
from session_lines import Console, call_up, check, control, demo_up_with_a_call

PORT = 5003


def sockets(chip_dir):
    """The stream sockets' lines of apps.ctl "net"."""
    return [l for l in control(chip_dir, "net\n").splitlines() if l.startswith("socket 0x") and " type 1 " in l]


def forward(chip_dir, host_port, what):
    pdn = control(chip_dir, "pdn\n", "modem.ctl")
    m = re.search(r"pdn (\d+) ", pdn)
    fwd = control(chip_dir, "pdn fwd %s tcp %d %d\n" % (m.group(1) if m else "0", host_port, PORT), "modem.ctl")
    check(what, fwd.endswith("ok\n"), repr(pdn + fwd))


def no_stream_socket(chip_dir, what):
    """Checks that the stream sockets are gone (a closing one within 15 s)."""
    deadline = time.time() + 15
    lines = sockets(chip_dir)
    while lines and time.time() < deadline:
        time.sleep(0.2)
        lines = sockets(chip_dir)
    check(what, not lines, repr(lines))


def connect(host_port, data):
    """A host client through the forwarded port that sent data."""
    s = socket.create_connection(("127.0.0.1", host_port), timeout=10)
    s.sendall(data)
    return s


def main():
    chip_dir, base = sys.argv[1], int(sys.argv[2])
    c = Console(os.path.join(chip_dir, "tty", "uart3"))
    if not demo_up_with_a_call(c, chip_dir):
        return session_lines.failures
    c.answers("blv", "blv\r", "BLV_Shell> ")
    c.answers("Net is entered", "Net\r", "BLV_Shell/Net> ")
    forward(chip_dir, base, "a TCP host port is forwarded to the module")
    if c.answers("benchrx tcp waits", "benchrx tcp %d\r" % PORT, " TCP RX Test", "Local port %d" % PORT,
                 "\nWaiting\n") is None:
        return session_lines.failures
    client = connect(base, b"x" * 1000)
    c.answers("the connection is accepted", "", "Accepted conn from 10.0.2.2:", "Receiving")
    lines = sockets(chip_dir)
    check("the connection is established", any("ESTABLISHED" in l for l in lines), repr(lines))

    # the call drops under the waiting receive
    dropped = time.time()
    check("pdn drop", control(chip_dir, "pdn drop 0\n", "modem.ctl") == "ok\n")
    seen = c.answers("the receive returns when the call drops", "", "\nReceived 1000 bytes from 10.0.2.2:",
                     "Results for TCP Receive test:", "\nWaiting\n", timeout=10)
    check("at once", seen is not None and time.time() - dropped < 3, "%.1f s" % (time.time() - dropped))
    lines = sockets(chip_dir)
    check("only the listener is left", len(lines) == 1 and lines[0].endswith("tcp LISTEN"), repr(lines))
    client.close()
    c.answers("benchquit rx", "benchquit rx\r", "**** IOT Throughput Test Completed ****")
    no_stream_socket(chip_dir, "no stream socket is left after the drop")

    # the call again: a new listener on the same port takes a new connection
    call_up(chip_dir, "ipv4", "the call is up again")
    forward(chip_dir, base + 1, "the port is forwarded on the new call")
    if c.answers("a new benchrx tcp waits", "benchrx tcp %d\r" % PORT, "Local port %d" % PORT,
                 "\nWaiting\n") is None:
        return session_lines.failures
    client = connect(base + 1, b"y" * 500)
    c.answers("a new listener accepts after the call is up again", "", "Accepted conn from 10.0.2.2:", "Receiving")
    client.close()
    c.answers("the peer's close ends the connection", "", "\nReceived 500 bytes from 10.0.2.2:", "\nWaiting\n")
    c.answers("benchquit rx again", "benchquit rx\r", "**** IOT Throughput Test Completed ****")
    no_stream_socket(chip_dir, "no stream socket is left at the end")
    return session_lines.failures


if __name__ == "__main__":
    sys.exit(main())
