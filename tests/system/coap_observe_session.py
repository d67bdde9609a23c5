#!/usr/bin/env python3
"""The Net group's "coap" rows observing libcoap's "time" resource, whose
notifications come confirmable, typed on the live console (debug UART 1)
with pexpect.

  coap_observe_session.py CHIP_DIR PORT LIMIT

coap-server listens on PORT of the host's loopback (10.0.2.2 from the
module). The observation is cancelled after LIMIT notifications. Prints
one line per check ("PASS name" or "FAIL name: why") and a line
"payloads P1|P2|..." with the payload of every notification delivered;
the exit status is the number of failures.
"""
import os
import sys

import session_lines
from session_lines import Console, check, demo_up_with_a_call

NOTIFY = "observe_notify_handler : CON : Notify payload "


def main():
    chip_dir, port, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
    c = Console(os.path.join(chip_dir, "tty", "uart3"), 60)
    if not demo_up_with_a_call(c, chip_dir):
        return session_lines.failures
    c.answers("blv", "blv\r", "BLV_Shell> ")
    c.answers("Net is entered", "Net\r", "BLV_Shell/Net> ")
    c.answers("create_session", "coap create_session\r", "created successfully with session_handle")
    c.answers("create_connection", "coap create_connection -d 10.0.2.2 -dp %s -m 2\r" % port, "BLV_Shell/Net> ")
    c.answers("init_message", "coap init_message -t 0 -m 1\r", "BLV_Shell/Net> ")
    c.answers("set_header path", "coap set_header -t 0 -v time -l 4\r", "BLV_Shell/Net> ")
    c.answers("set_header observe", "coap set_header -t 4 -v 0 -l %d\r" % limit, "BLV_Shell/Net> ")
    seen = c.answers("the observation ends after its notifications", "coap send_message -m 1\r",
                     "sent cancel observe for con", timeout=120)
    payloads = []
    for line in (seen or "").split("\n"):
        if NOTIFY in line:
            payloads.append(line.split(NOTIFY, 1)[1].strip())
    print("payloads " + "|".join(payloads), flush=True)
    check("each notification delivered once", len(payloads) == len(set(payloads)), repr(payloads))
    c.answers("disconnect", "coap disconnect\r", "BLV_Shell/Net> ")
    c.answers("delete_session", "coap delete_session\r", "BLV_Shell/Net> ")
    return session_lines.failures


if __name__ == "__main__":
    sys.exit(main())
