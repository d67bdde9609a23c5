#!/usr/bin/env python3
"""A person at the live console (debug UART 1) trying the second
generation's extensible-object demo, typed with pexpect:

  ext_object_session.py PTY SERVER_PORT
  ext_object_session.py PTY --type LINE [TEXT...]

registers application 0, creates its object and two instances, gives the
LwM2M client a Security, Server and Access Control instance for the test
server on the host's loopback (10.0.2.2 from the module) and starts it,
then reads an instance back. With --type it types one more line in the
group a first session left the console in and expects each TEXT (and the
group's prompt) after it. Prints one line per check ("PASS name" or
"FAIL name: why"); the exit status is the number of failures.
"""
import os
import sys
import time

import pexpect

import session_lines
from session_lines import check, open_terminal

OK0 = "Successfully processed the command on App 0"


def main():
    path, port = sys.argv[1], sys.argv[2]
    con = open_terminal(path, 30, keep=False)

    def answers(name, typed, *texts):
        if session_lines.failures:
            return False   # the session ends at its first failure
        con.send(typed)
        for t in texts:
            try:
                con.expect_exact(t)
            except (pexpect.TIMEOUT, pexpect.EOF):
                check(name, False, "typed %r, expected %r, got %r" % (typed, t, con.before))
                return False
        check(name, True)
        return True

    if port == "--type":
        typed = sys.argv[3]
        answers(typed, typed + "\r", *(sys.argv[4:] + ["BLV_Shell/LWM2M_EXT_v2> "]))
        return session_lines.failures
    if not answers("blv enters the shell", "blv\r", "BLV_Shell> "):
        return session_lines.failures
    answers("the group is entered", "LWM2M_EXT_v2\r", "Command List (LWM2M_EXT_v2)", "BLV_Shell/LWM2M_EXT_v2> ")
    answers("initapp", "initapp -app 0\r", "Application 1 registered successfully.", OK0)
    answers("create_obj", "create_obj -app 0\r", "Object 65533 created.", OK0)
    answers("first instance", "create_obj_inst -app 0 0\r",
            "Object instance 65434 created successfully for object 65533", OK0)
    answers("second instance", "create_obj_inst -app 0 0\r",
            "Object instance 65435 created successfully for object 65533", OK0)
    values = [("/0/1/0", "coap://10.0.2.2:%s" % port), ("/0/1/1", "0"), ("/0/1/2", "3"), ("/0/1/10", "101"),
              ("/1/0/0", "101"), ("/1/0/1", "60"), ("/1/0/6", "0"), ("/1/0/7", "U"),
              ("/2/0/0", "1"), ("/2/0/1", "0"), ("/2/0/2/101", "15")]
    for uri, value in values:
        answers("config_bootstrap_info " + uri, "config_bootstrap_info -app 0 %s %s\r" % (uri, value),
                "resource %s" % uri.rsplit("/", 1)[0] if uri.startswith("/2/0/2") else "resource %s:" % uri,
                "BLV_Shell/LWM2M_EXT_v2> ")
    answers("the end mark hands the values over", "config_bootstrap_info -app 0 /2/0/3 101 1\r",
            "Application 0: configure bootstrap info successfully.", OK0)
    answers("start_lwm2m", "start_lwm2m -app 0\r", "Application 0: start lwm2m client successfully.", OK0)
    answers("read an instance", "read -app 0 65533 65434\r", "Read on / 65533 / 65434 ",
            "Resource 0 : Value 30 ", "Resource 1 : Value Celcius ", "Resource 2 : Value 10 ",
            "Resource 3 : Value 40 ", "Resource 4 : Value 0 ", "Resource 5 : Value 50 ", "Resource 7 : Value 1 ",
            "Resource 8 : Value 25 ", "BLV_Shell/LWM2M_EXT_v2> ")
    # What the client prints while it registers, for the caller's report.
    end = time.time() + float(os.environ.get("EXT_OBJECT_TAIL_S", "0"))
    while time.time() < end:
        try:
            sys.stdout.write(con.read_nonblocking(4096, timeout=1))
        except pexpect.TIMEOUT:
            pass
        except pexpect.EOF:
            break
    return session_lines.failures


if __name__ == "__main__":
    sys.exit(main())
