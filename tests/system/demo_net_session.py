#!/usr/bin/env python3
"""A developer's first session with the Net group's HTTP client and
profiler rows: a terminal on debug UART 1 (the live console) typed with
pexpect, files moved with diag_client, the data call brought up on the
control socket.

  demo_net_session.py CHIP_DIR DIAG_CLIENT FOLDER P Q

FOLDER holds ca.pem (the authority of the HTTPS server on port Q),
other.pem (another authority) and www/index.html, which nginx serves on
port P (HTTP) and Q (HTTPS) of the host's loopback (10.0.2.2 from the
module). Prints one line per check ("PASS name" or "FAIL name: why"); the
exit status is the number of failures.
"""
import os
import sys

import session_lines
from session_lines import Console, check, demo_up_with_a_call, diag


def http_rows(c, chip_dir, tool, folder, p, q):
    page = open(os.path.join(folder, "www", "index.html"), "rb").read()
    c.answers("Net is entered", "Net\r", "BLV_Shell/Net> ")
    c.answers("httpc start", "httpc start\r", "Successfully processed the command on App 0")
    c.answers("httpc connect", "httpc connect 10.0.2.2 %s 30\r" % p, "http client connect success <client num> = 1")
    c.answers("httpc get reports the response", "httpc get 1 /index.html\r",
              "=========> http client received response: total size %d, response code 200" % len(page))
    pulled = os.path.join(folder, "persist.html")
    rc, out = diag(chip_dir, tool, "pull", "/datatx/http_app_persist.html", pulled)
    data = open(pulled, "rb").read() if rc == 0 and os.path.exists(pulled) else b""
    check("the persistence file holds the header and the file",
          data.startswith(b"HTTP/1.1 200") and data.endswith(page), "%d %s %r" % (rc, out, data[:80]))
    # Client 1 stays connected: the https sessions take 2, then 3.
    for client, pem, wanted in ((2, "ca.pem", "http client connect success <client num> = 2"),
                                (3, "other.pem", "http client connect failed")):
        c.answers("cert convert " + pem, "cert convert ca_list /datatx/%s out ca_list.bin\r" % pem,
                  "Certificate converted and stored in FLASH successfully!")
        c.answers("httpc sslconfig %d" % client, "httpc sslconfig %d protocol TLS1.2 time 1\r" % client,
                  "BLV_Shell/Net> ")
        c.answers("https connect with " + pem, "httpc connect https://10.0.2.2 %s 30\r" % q, wanted)
    for client in (1, 2):
        c.answers("httpc disconnect %d" % client, "httpc disconnect %d\r" % client, "<client num> %d" % client)
    c.answers("httpc stop", "httpc stop\r", "Successfully processed the command on App 0")


def profiler_rows(c):
    c.answers("txprofile start netmain prints tables", "txprofile start netmain\r", "Start profiling",
              "Name\t\t\t CPU%", "NETMAIN_TH", "Name\t\t\t CPU%")
    c.answers("Ctrl-C stops txprofile", "\x03", "^C\r\n", "BLV_Shell/Net> ")
    c.answers("the console takes the next line", "txprofile\r", "Wrong usage Parameter_Count 0", "BLV_Shell/Net> ")


def main():
    chip_dir, tool, folder, p, q = sys.argv[1:6]
    c = Console(os.path.join(chip_dir, "tty", "uart3"), 30)
    if not demo_up_with_a_call(c, chip_dir):
        return session_lines.failures
    diag(chip_dir, tool, "mkdir", "/datatx")
    for pem in ("ca.pem", "other.pem"):
        rc, out = diag(chip_dir, tool, "push", os.path.join(folder, pem), "/datatx/" + pem)
        check("diag_client push " + pem, rc == 0, out)
    c.answers("blv", "blv\r", "BLV_Shell> ")
    http_rows(c, chip_dir, tool, folder, p, q)
    profiler_rows(c)
    return session_lines.failures


if __name__ == "__main__":
    sys.exit(main())
