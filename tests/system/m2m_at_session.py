#!/usr/bin/env python3
"""A host on the module's AT port (tty/usb-modem) taking part in the LwM2M
client as one application with the "+M2M" commands, tried as a new user
would, against the LwM2M test server (node server.js, started here):

  m2m_at_session.py PTY SERVER_JS
  m2m_at_session.py PTY --automatic

registers, gives the client the test server's account with "+M2MSET" and
starts it, creates an instance of its own object and answers the server's
requests on it (reads, writes, attributes, an observation), reads and
writes standard resources, subscribes to a standard object and ends with a
factory reset. The client must wait for an application's start (start-up
mode 1, no bootstrap.ini). With --automatic (a client that starts by
itself) the host's start is refused, and id maps are written and loaded. Prints one line per check ("PASS name" or
"FAIL name: why"); the exit status is the number of failures.
"""
import json
import os
import queue
import re
import select
import subprocess
import sys
import threading
import time

import pexpect

import session_lines
from session_lines import open_terminal

START = time.time()


def check(name, ok, why=""):
    """A check's line, with the seconds since the session's start."""
    session_lines.check("%s (%.1f s)" % (name, time.time() - START), ok, why)


BOUND = 90        # seconds for anything that crosses the network (resends on a loaded machine)


class Server:
    """The LwM2M test server as a child: its JSON events, its commands."""

    def __init__(self, script):
        self.proc = subprocess.Popen(["node", script, "--port", "0"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.events = queue.Queue()
        self.log = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.log.append(line.rstrip("\n"))
            try:
                self.events.put(json.loads(line))
            except ValueError:
                pass

    def command(self, cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def wait(self, pred, timeout=BOUND):
        """The first event (after those already taken) for which pred holds."""
        end = time.time() + timeout
        while time.time() < end:
            try:
                e = self.events.get(timeout=0.2)
            except queue.Empty:
                continue
            if isinstance(e, dict) and pred(e):
                return e
        return None

    def answer(self, cmd, timeout=BOUND):
        """Sends a request; its response event."""
        self.command(cmd)
        return self.wait(lambda e: e.get("event") == "response" and e.get("op") == cmd["op"]
                         and e.get("path") == cmd["path"], timeout)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Host:
    """The host's terminal on the AT port."""

    def __init__(self, path):
        self.con = open_terminal(path, 30, keep=False)

    def at(self, name, line, *texts, final="OK", timeout=30):
        """Types line; each text, then the final result, must follow. What
        came before the final result, or None."""
        if session_lines.failures:
            return None
        self.con.send(line + "\r")
        seen = ""
        other = "\r\nERROR\r\n" if final == "OK" else "\r\nOK\r\n"
        for t in list(texts) + ["\r\n" + final + "\r\n"]:
            try:
                # The other final result ends the wait at once.
                if self.con.expect_exact([t, other], timeout=timeout) != 0:
                    raise pexpect.TIMEOUT("")
                seen += self.con.before + t
            except (pexpect.TIMEOUT, pexpect.EOF):
                check(name, False, "typed %r, expected %r, got %r" % (line, t, self.con.before[-2000:]))
                return None
        check(name, True)
        return seen

    def urc(self, name, pattern, timeout=BOUND):
        """An unsolicited result matching the regular expression: its match."""
        if session_lines.failures:
            return None
        try:
            self.con.expect(pattern, timeout=timeout)
            check(name, True)
            return self.con.match
        except (pexpect.TIMEOUT, pexpect.EOF):
            check(name, False, "expected %r, got %r" % (pattern, self.con.before[-2000:]))
            return None

    def nothing(self, name, pattern, seconds):
        """No text matching the pattern within seconds."""
        try:
            self.con.expect(pattern, timeout=seconds)
            check(name, False, "got %r" % self.con.match.group(0))
        except pexpect.TIMEOUT:
            check(name, True)


def flood(host, chip_dir, line):
    """The line typed M2M_AT_FLOOD_LINES times at once while the host reads
    nothing for 3 s: every answer comes back whole and in order, and no
    byte was dropped on the way. Events are off meanwhile (a registration
    update would come between the answers)."""
    count = int(os.environ.get("M2M_AT_FLOOD_LINES", "60"))
    host.at("events off for the flood", "AT+M2MEVENT=0")
    answer = host.at("one answer", line)
    if answer is None:
        return
    fd = host.con.child_fd
    os.write(fd, ((line + "\r") * count).encode())
    time.sleep(3)
    want = (answer * count).encode("latin-1")
    got = b""
    end = time.time() + BOUND
    while len(got) < len(want) and time.time() < end:
        r, _, _ = select.select([fd], [], [], 1)
        if r:
            got += os.read(fd, 65536)
    same = got == want
    where = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), min(len(got), len(want)))
    expect("a flood of %d reads comes back byte-exact" % count, same,
           "%d of %d bytes, first difference at %d: %r" % (len(got), len(want), where, got[where:where + 80]))
    at = session_lines.control(chip_dir, "at\n", "modem.ctl")
    expect("no AT byte dropped", re.search(r'channel "DS" .* dropped 0\n', at) is not None
           and re.search(r"dropped [1-9]", at) is None, at)
    host.at("events on", "AT+M2MEVENT=1")


def answer_request(host, server, name, pattern, code, path, want):
    """A server request shown to the host (pattern, the id its first
    group) answered with code; the server's answer on path must be want."""
    m = host.urc(name, pattern)
    if m is None:
        return
    host.at(name + ": answered", "AT+M2MSENDMSG=%s,%d" % (m.group(1), code))
    got = server.wait(lambda e: e.get("event") == "response" and e.get("path") == path)
    expect(name + ": the server gets " + want, got is not None and got.get("code") == want, json.dumps(got))


def set_values(host, values):
    """+M2MSET of each (uri, type, value) with the more flag."""
    for uri, kind, value in values:
        host.at("set " + uri, 'AT+M2MSET="%s",%d,%s,0,1' % (uri, kind, value))


def expect(name, ok, why=""):
    if not session_lines.failures:
        check(name, ok, why)
    return ok


def main():
    pty, script = sys.argv[1], sys.argv[2]
    if script == "--automatic":
        return automatic(Host(pty))
    server = Server(script)
    try:
        return session(Host(pty), server, os.path.dirname(os.path.dirname(pty)))
    finally:
        server.stop()
        if session_lines.failures:
            print("server log:\n" + "\n".join(server.log[-40:]))


def modem_answers(host):
    """AT answered (once the USB function is up), echo off."""
    ok = False
    for _ in range(100):
        host.con.send("AT\r")
        try:
            host.con.expect_exact("OK\r\n", timeout=0.5)
            ok = True
            break
        except pexpect.TIMEOUT:
            pass
    if not expect("the modem answers AT", ok):
        return session_lines.failures
    # What further answers to the polling came.
    time.sleep(0.5)
    try:
        while host.con.read_nonblocking(4096, timeout=0.2):
            pass
    except (pexpect.TIMEOUT, pexpect.EOF):
        pass
    host.at("echo off", "ATE0")
    return ok


def automatic(host):
    """A client that starts by itself takes no start from the host. The
    host's id map: a missing file loads as an empty map, a bad line fails
    the load, a good map is loaded and the host's ids go through it."""
    if not modem_answers(host):
        return session_lines.failures
    host.at("init loading a missing id map", "AT+M2MINIT=1")
    host.at("no start in automatic mode", "AT+M2MSTART", final="ERROR")
    host.at("a map line of 129 characters", 'AT+M2MIDMAPCFG="%s",0' % ("1" * 129), final="ERROR")
    host.at("a map line of a standard object", 'AT+M2MIDMAPCFG="3-20000",0,0')
    host.at("deinit", "AT+M2MDEINIT")
    host.at("the bad map fails the load", "AT+M2MINIT=1", final="ERROR")
    host.at("a map line in two pieces", 'AT+M2MIDMAPCFG="30000-20000:1-5,",1,1')
    host.at("its last piece", 'AT+M2MIDMAPCFG="1-6",0,0')
    host.at("the map loads", "AT+M2MINIT=1")
    host.at("an id of the LwM2M side is refused", "AT+M2MCREATEOBJ=20000,0", final="ERROR")
    host.at("the host's id is translated", "AT+M2MCREATEOBJ=30000,0", "+M2MCREATEOBJ: 0\r\n")
    # The same line in one command writes the file anew (the test reads it).
    host.at("a map line in one command", 'AT+M2MIDMAPCFG="30000-20000:1-5,1-6",0,0')
    return session_lines.failures


def session(host, server, chip_dir):
    listening = server.wait(lambda e: e.get("event") == "listening", 10)
    if not expect("the test server listens", listening is not None):
        return session_lines.failures
    port = listening["port"]
    if not modem_answers(host):
        return session_lines.failures
    # ---- registration and the client's start ------------------------------
    host.at("init with a bad value", "AT+M2MINIT=2", final="ERROR")
    host.at("init", "AT+M2MINIT")
    host.at("event reports in text mode", "AT+M2MEVENT=1,1")
    host.at("event switches read", "AT+M2MEVENT?", "+M2MEVENT: 1, 1\r\n")
    host.at("event switches' range", "AT+M2MEVENT=?", "+M2MEVENT: (0,1), (0,1)\r\n")
    # The test server's account, as bootstrap information for the start.
    account = [("0/0/0", 4, '"coap://10.0.2.2:%d"' % port), ("0/0/1", 8, "0"), ("0/0/2", 6, "3"),
               ("0/0/10", 6, "101"), ("1/0/0", 6, "101"), ("1/0/1", 6, "60"), ("1/0/6", 8, "0"),
               ("1/0/7", 4, '"U"')]
    set_values(host, account)
    host.at("start", "AT+M2MSTART")
    reg = server.wait(lambda e: e.get("event") == "registered")
    if not expect("the client registers with the host's server", reg is not None):
        return session_lines.failures
    expect("its lifetime is the host's", reg.get("lt") == 60, json.dumps(reg))
    ep = reg["ep"]
    host.urc("registration event", r'\+M2MEVENT:"Registration Completed"\n\r\n')
    host.at("event reports as codes", "AT+M2MEVENT=1,0")

    # ---- the host's object --------------------------------------------------
    host.at("a standard object is refused", "AT+M2MCREATEOBJ=3,0", final="ERROR")
    host.at("create", "AT+M2MCREATEOBJ=20000,0,0", "+M2MCREATEOBJ: 0\r\n")
    upd = server.wait(lambda e: e.get("event") == "updated"
                      and any(o.get("target") == "/20000/0" for o in e.get("objects") or []))
    expect("the next Update lists the instance", upd is not None)

    def read(path, accept=None):
        cmd = {"op": "read", "ep": ep, "path": path}
        if accept:
            cmd["accept"] = accept
        server.command(cmd)
        return cmd

    cmd = read("/20000/0/1")
    m = host.urc("a read is reported", r'\+M2MREQ:1, (\d+), "20000/0/1"\r\n')
    if m is None:
        return session_lines.failures
    rid = int(m.group(1))
    host.at("message data", 'AT+M2MSETMSGDATA=%d,"20000/0/1",6,42' % rid)
    host.at("an unknown code is refused", "AT+M2MSENDMSG=%d,67" % rid, final="ERROR")
    host.at("message data again", 'AT+M2MSETMSGDATA=%d,"20000/0/1",6,42' % rid)
    host.at("answered 2.05", "AT+M2MSENDMSG=%d,69" % rid)
    got = server.wait(lambda e: e.get("event") == "response" and e.get("path") == cmd["path"])
    expect("the server gets 2.05 with 42", got is not None and got.get("code") == "2.05"
           and "42" in json.dumps(got.get("values")), json.dumps(got))
    host.at("the answered id is gone", "AT+M2MSENDMSG=%d,69" % rid, final="ERROR")

    # ---- writes and attributes ----------------------------------------------
    server.command({"op": "write", "ep": ep, "path": "/20000/0", "format": "tlv",
                    "value": [{"id": 1, "type": "integer", "value": "5"},
                              {"id": 2, "type": "string", "value": "abc"}]})
    answer_request(host, server, "a TLV write is reported value by value",
                   r'\+M2MREQ:2, (\d+), "20000/0/1", 5, "0x05",, 1\n\r\n\r\n'
                   r'\+M2MREQ:2, \1, "20000/0/2", 5, "0x616263"\n\r\n', 68, "/20000/0", "2.04")

    server.command({"op": "write", "ep": ep, "path": "/20000/0/3", "format": "opaque", "hex": "01ab"})
    answer_request(host, server, "opaque bytes are shown in hex",
                   r'\+M2MREQ:2, (\d+), "20000/0/3", 5, "0x01ab"\n\r\n', 68, "/20000/0/3", "2.04")

    server.command({"op": "attributes", "ep": ep, "path": "/20000/0/1", "query": "pmin=10&gt=2.5"})
    answer_request(host, server, "write-attributes are reported as text",
                   r'\+M2MREQ:4, (\d+), "20000/0/1", "pmin=10;gt=2.5;"', 68, "/20000/0/1", "2.04")

    # ---- report switches ----------------------------------------------------
    host.at("requests in text mode", "AT+M2MREQ=1,1")
    read("/20000/0/2")
    answer_request(host, server, "a read in text mode", r'\+M2MREQ:"Read", (\d+), "20000/0/2"\r\n', 132,
                   "/20000/0/2", "4.04")
    host.at("requests off", "AT+M2MREQ=0")
    host.at("request switches read", "AT+M2MREQ?", "+M2MREQ: 0, 1\r\n")
    read("/20000/0/1")
    got = server.wait(lambda e: e.get("event") == "response" and e.get("path") == "/20000/0/1", 30)
    expect("with reports off a read is answered 5.00 at once", got is not None and got.get("code") == "5.00",
           json.dumps(got))
    host.nothing("and the host sees no request", r"\+M2MREQ:", 1)
    host.at("requests on as codes", "AT+M2MREQ=1,0")

    # ---- an observation -----------------------------------------------------
    server.command({"op": "observe", "ep": ep, "path": "/20000/0/1"})
    m = host.urc("an observe is reported", r'\+M2MREQ:8, (\d+), "20000/0/1"\r\n')
    if m is None:
        return session_lines.failures
    oid = int(m.group(1))
    host.at("first value", 'AT+M2MSETMSGDATA=%d,"20000/0/1",6,1' % oid)
    host.at("answered with ack id 7", "AT+M2MSENDMSG=%d,69,7" % oid)
    got = server.wait(lambda e: e.get("event") == "response" and e.get("op") == "observe")
    expect("the server accepts the observation", got is not None and got.get("code") == "2.05"
           and got.get("observe") is not None, json.dumps(got))
    host.urc("the server's ACK brings the ack event", r"\+M2MEVENT:17, 7\n\r\n")
    observes = [got.get("observe") if got else None]
    for value in (2, 3):
        host.at("value %d" % value, 'AT+M2MSETMSGDATA=%d,"20000/0/1",6,%d' % (oid, value))
        host.at("notification %d" % value, "AT+M2MSENDMSG=%d,69" % oid)
        n = server.wait(lambda e: e.get("event") == "notification" and e.get("path") == "/20000/0/1")
        expect("notification %d arrives" % value, n is not None and str(value) in json.dumps(n.get("values")),
               json.dumps(n))
        observes.append(n.get("observe") if n else None)
    expect("the Observe values rise", None not in observes and observes == sorted(set(observes)), repr(observes))
    got = server.answer({"op": "cancel", "ep": ep, "path": "/20000/0/1", "token": ""})
    expect("a cancel without token for an unknown message id gets 5.00",
           got is not None and got.get("code") == "5.00", json.dumps(got))

    # ---- standard resources -------------------------------------------------
    long_text = "".join(chr(ord("a") + i % 26) for i in range(300))
    # A piece that names another URI ends the pending value: had "abc" been
    # kept, the one-line value below would continue it.
    host.at("a first piece", 'AT+M2MSET="3/0/0",4,"abc",1,1')
    host.at("a piece with another URI", 'AT+M2MSET="3/0/1",4,"def",0', final="ERROR")
    host.at("a 300-character manufacturer in one command", 'AT+M2MSET="3/0/0",4,"%s",0' % long_text)
    # A quoted parameter past 512 characters, and a line past what the
    # modem takes after "AT" (1,024 characters): ERROR, and the value set
    # before stays whole.
    host.at("a quoted parameter of 513 characters", 'AT+M2MSET="3/0/0",4,"%s",0' % ("q" * 511),
            final="ERROR")
    too_long = 'AT+M2MSET="3/0/0",4,"%s",0' % ("z" * 1010)
    expect("the line is past the modem's limit", len(too_long) - 2 > 1024, str(len(too_long)))
    host.at("a line too long for the modem", too_long, final="ERROR")
    seen = host.at("read back in pieces", 'AT+M2MGET="3/0/0"')
    if seen is not None:
        lines = re.findall(r'\+M2MGET:"3/0/0", 4, "([a-z]*)"(?:, (\d+))?', seen)
        counts = [int(c) for _, c in lines[:-1] if c]
        expect("the pieces make the text", "".join(t for t, _ in lines) == long_text, repr(seen))
        expect("several lines with falling counts, the last without",
               len(lines) > 2 and len(counts) == len(lines) - 1 and counts == sorted(counts, reverse=True)
               and counts[-1] >= 1 and lines[-1][1] == "", repr(lines))
    host.at("an integer in pieces is refused", 'AT+M2MSET="3/0/0",6,5,1,1', final="ERROR")
    flood(host, chip_dir, 'AT+M2MGET="3/0/0"')

    # ---- a subscribed standard object ---------------------------------------
    set_values(host, [("15/0/0", 4, '"thermometer"'), ("15/0/1", 6, "1"), ("15/0/2", 4, '"room sensor"'),
                      ("15/0/3", 8, "1"), ("15/0/4", 8, "1"), ("15/0/7", 8, "0")])
    host.at("the instance takes them", "AT+M2MCREATEOBJ=15,0", "+M2MCREATEOBJ: 0\r\n")
    # The instance's subscription covers the resource that changes.
    host.at("subscribe", 'AT+M2MSUBSCRIBE="15/0",1')
    got = server.answer({"op": "write", "ep": ep, "path": "/15/0/7", "format": "text", "value": "1"})
    expect("the server's write is taken", got is not None and got.get("code") == "2.04", json.dumps(got))
    host.urc("the change is shown", r'\+M2MOBJCHANGES:"15/0/7", 8, 1\r\n')

    # ---- stop ---------------------------------------------------------------
    host.at("an unknown stop mode", "AT+M2MSTOP=3", final="ERROR")
    host.at("factory reset", "AT+M2MSTOP=2")
    host.urc("the factory-reset event", r"\+M2MEVENT:7\n\r\n")
    host.at("the layer is reset", 'AT+M2MGET="3/0/0"', final="ERROR")
    return session_lines.failures


if __name__ == "__main__":
    sys.exit(main())
