#!/usr/bin/env python3
"""gsm0710muxd, a 27.010 multiplexer daemon for Linux hosts, on a module's pty.

  gsm0710muxd_run.py PTY WORKDIR

Starts a message bus of its own in WORKDIR (the daemon serves its D-Bus
interface on the system bus; DBUS_SYSTEM_BUS_ADDRESS points it at this one),
starts the daemon on PTY in basic mode, switches it on, asks it for a
channel, types "AT" there, switches it off and types "AT" on the plain port.
Prints "PASS name" or "FAIL name: why" per check; the exit status is the
number of failures. The daemon's own log is WORKDIR/muxd.log.
"""
import ctypes
import os
import select
import signal
import subprocess
import sys
import time
import tty

def die_with_us():
    """In a child before it runs: it gets SIGTERM when this script ends,
    however it ends. A daemon left behind by a killed run would read its
    closed port for ever, logging each empty read."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={sock}</listen>
  <policy context="default">
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
"""


def call(method, *args, wait_ms=5000):
    """One method of the daemon's muxer object; its reply, or None."""
    cmd = ["dbus-send", "--system", "--print-reply", "--reply-timeout=%d" % wait_ms, "--type=method_call",
           "--dest=org.pyneo.mux", "/org/pyneo/Muxer", "org.pyneo.Powered." + method, "string:zv"] + list(args)
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=wait_ms / 1000 + 10)
    return r.stdout if r.returncode == 0 else None


def exchange(path, line, want, seconds):
    """Types line on the pty at path; what came back until want or the bound."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        os.write(fd, line)
        got = b""
        end = time.monotonic() + seconds
        while want not in got and time.monotonic() < end:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                got += os.read(fd, 4096)
        return got
    finally:
        os.close(fd)


def main():
    pty, work = sys.argv[1], sys.argv[2]
    failures = 0

    def check(name, ok, why=""):
        nonlocal failures
        print(("PASS " if ok else "FAIL ") + name + ("" if ok else ": " + why), flush=True)
        if not ok:
            failures += 1

    sock = os.path.join(work, "bus")
    conf = os.path.join(work, "bus.conf")
    with open(conf, "w") as f:
        f.write(BUS_CONF.format(sock=sock))
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + sock
    bus = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile"],
                           preexec_fn=die_with_us)
    muxd = None
    try:
        for _ in range(100):
            if os.path.exists(sock):
                break
            time.sleep(0.05)
        muxd = subprocess.Popen(["gsm0710muxd", "-v", "-v", "-v", "-s", pty, "-m", "basic",
                                 "-l", os.path.join(work, "muxd.log")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=die_with_us)
        powered = None
        for _ in range(50):
            powered = call("SetPower", "boolean:true")
            if powered is not None:
                break
            time.sleep(0.2)
        check("the daemon takes SetPower on its bus", powered is not None)

        # It powers the modem up, opens the port, sends its AT commands and
        # "AT+CMUX=", then opens the control channel.
        device = ""
        end = time.monotonic() + 90
        while time.monotonic() < end:
            # A channel's pty as a URL; "file://" alone while not multiplexing.
            # The daemon answers nothing while it chats with the modem, and
            # each call it finds queued when multiplexing starts opens a
            # channel of its own: one call at a time, however long it waits,
            # or a restarted daemon asks for more channels than the module has.
            reply = call("GetDevice", wait_ms=60000) or ""
            quoted = reply.split('"')
            url = quoted[1] if len(quoted) > 2 else ""
            if url.startswith("file://") and len(url) > len("file://"):
                device = url[len("file://"):]
                break
            time.sleep(1)
        check("the daemon multiplexes the port and hands out a channel", device != "", "no device")
        if device:
            got = exchange(device, b"AT\r", b"OK\r\n", 10)
            check("AT on the daemon's channel gets OK", b"OK\r\n" in got, repr(got))

        # It closes its channels one by one, then the control channel.
        off = call("SetPower", "boolean:false", wait_ms=60000)
        check("the daemon takes SetPower false", off is not None)
        time.sleep(2)
    finally:
        if muxd is not None:
            muxd.terminate()
            try:
                muxd.wait(10)
            except subprocess.TimeoutExpired:
                muxd.kill()
        bus.terminate()
        bus.wait(10)

    got = b""
    for _ in range(3):
        got += exchange(pty, b"AT\r", b"OK\r\n", 3)
        if b"OK\r\n" in got:
            break
    check("after the daemon closed down AT on the plain port gets OK", b"OK\r\n" in got, repr(got))
    if failures:
        # What the daemon said last, for whoever reads the failure.
        try:
            with open(os.path.join(work, "muxd.log"), errors="replace") as f:
                lines = [l for l in f if "Enter" not in l and "Leave" not in l]
            sys.stdout.write("muxd.log:\n" + "".join(lines[-60:]))
        except OSError:
            pass
    return failures


if __name__ == "__main__":
    sys.exit(main())
