"""What the whole-chip session scripts share: their "PASS name" and
"FAIL name: why" lines (the exit status is the number of failures), one
request on a control socket of the chip, diag_client on the chip's USB
diagnostic port, and the live console's terminal typed with pexpect.
"""
import os
import socket
import subprocess
import termios
import time
import tty

import pexpect
from pexpect import fdpexpect

failures = 0

# How many times longer every wait for the chip is: more than 1 in a build
# that runs the chip's code several times slower (the whole-chip test that
# starts the script says so in ZV_TIME_SCALE).
TIME_SCALE = max(1, int(os.environ.get("ZV_TIME_SCALE") or 1))


class ScaledSpawn(fdpexpect.fdspawn):
    """A terminal under pexpect whose waits are TIME_SCALE times as long."""

    def expect(self, pattern, timeout=-1, *args, **kwargs):
        return super().expect(pattern, scaled(timeout), *args, **kwargs)

    def expect_exact(self, pattern_list, timeout=-1, *args, **kwargs):
        return super().expect_exact(pattern_list, scaled(timeout), *args, **kwargs)


def scaled(timeout):
    """A time-out in seconds for this build (-1, the terminal's own, and
    None, no bound, as they are)."""
    return timeout if timeout in (-1, None) else timeout * TIME_SCALE


def check(name, ok, why=""):
    global failures
    if ok:
        print("PASS " + name, flush=True)
    else:
        failures += 1
        print("FAIL %s: %s" % (name, why), flush=True)


def control(chip_dir, request, sock="apps.ctl"):
    """One request on a control socket of the chip: its answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(os.path.join(chip_dir, sock))
        s.sendall(request.encode())
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while True:
            got = s.recv(512)
            if not got:
                return reply.decode(errors="replace")
            reply += got


def open_terminal(path, timeout, keep=True, wait_s=30):
    """The pty at path (waited for while the chip makes it) under pexpect,
    raw. The launcher holds the line, so what the chip printed before the
    opening waits in it: kept, it is read first (a banner or the demo
    tasks' start lines, printed early on a busy machine); else flushed, as
    a plain setraw does (a later session that answers only what it typed)."""
    deadline = time.time() + wait_s
    while not os.path.exists(path) and time.time() < deadline:
        time.sleep(0.05)
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd, termios.TCSANOW if keep else termios.TCSAFLUSH)
    return ScaledSpawn(fd, timeout=scaled(timeout), encoding="latin-1", codec_errors="replace")


class Console:
    """The live console: each exchange types a line and waits for its texts."""

    def __init__(self, path, timeout=60):
        self.con = open_terminal(path, timeout)

    def answers(self, name, typed, *texts, timeout=-1):
        """Types typed; each text must follow, in order (within timeout, the
        terminal's own by default). What came up to the last text, or None
        when one did not come."""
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


def demo_up_with_a_call(c, chip_dir):
    """The demo's tasks started and a data call brought up on the control
    socket (its service comes up a little after the chip). False when the
    tasks never started."""
    try:
        c.con.expect_exact("Successfully Started App 1", timeout=120)
        check("demo tasks started", True)
    except (pexpect.TIMEOUT, pexpect.EOF):
        check("demo tasks started", False, repr(c.con.before))
        return False
    call_up(chip_dir, "ipv4", "a call up")
    return True


def call_up(chip_dir, family, what):
    """A data call of the family ("ipv4" or "ipv6") brought up on the control
    socket, asked again while its service is still coming up: checked as
    what, and True when it came up."""
    call = ""
    for _ in range(50):
        call = control(chip_dir, "call up internet %s\n" % family)
        if call.endswith("ok\n"):
            break
        time.sleep(0.2)
    check(what, call.endswith("ok\n"), repr(call))
    return call.endswith("ok\n")


def diag(chip_dir, tool, *args):
    """diag_client (tool) on the chip's USB diagnostic port: its status and
    output."""
    ran = subprocess.run([tool, "--port", os.path.join(chip_dir, "tty", "usb-diag"), "--timeout", "5000"] + list(args),
                         capture_output=True, text=True)
    return ran.returncode, ran.stdout + ran.stderr
