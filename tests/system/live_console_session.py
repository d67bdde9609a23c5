#!/usr/bin/env python3
"""A person at a terminal on debug UART 1 (the live console), typed with
pexpect, for whole-chip checks.

  live_console_session.py PTY demo|plain [DNS_PORT]

"demo": the firmware environment asked for the demo, whose two application
tasks announce themselves after the banner; "plain": it did not, and they
do not. With DNS_PORT, the modem's packet network is told (modem.ctl dns)
that its DNS server is the dnsmasq the caller started on that port of the
host's loopback, and the demo's DNS client resolves a name through it.
Prints one line per check ("PASS name" or "FAIL name: why"); the
exit status is the number of failures.
"""
import os
import sys

import pexpect

import session_lines
from session_lines import check, control, open_terminal

BANNER = ("-------------------------------------------------------------------\r\n"
          "  AT command shell (enter \"blv\" or \"exit\" to launch Belvra shell)\r\n"
          "-------------------------------------------------------------------\r\n")
ROOT = ("Command List:\n\r  Commands:\n\r     1. Help\n\r     2. Exit\n\r     3. mp_tool\n\r"
        "     4. Reboot\n\r\n\r  Subgroups:\n\r     5. blv_utility\n\r     6. blv_test\n\r     7. regression\n\r"
        "     8. unitests\n\r     9. blv_ipc_debug\n\r\n\r")
# With the demo, its groups follow.
ROOT_DEMO = ROOT.replace("     9. blv_ipc_debug\n\r",
                         "     9. blv_ipc_debug\n\r    10. Net\n\r    11. dss_netapp\n\r    12. atfwd_cli_app\n\r"
                         "    13. LWM2M\n\r    14. LWM2M_Stub\n\r    15. LWM2M_EXT\n\r"
                         "    16. LWM2M_Stub_v2\n\r    17. LWM2M_EXT_v2\n\r"
                         "    18. version_cli_app\n\r")
GROUP = ("Command List (blv_ipc_debug):\n\r  Commands:\n\r     1. Help\n\r     2. Up\n\r     3. Root\n\r"
         "     4. Exit\n\r     5. Reboot\n\r\n\r     6. ipc_show\n\r")


def dns_rows(answers, chip_dir, port):
    """The DNS client started, given the packet network's server and asked
    for a name the host's dnsmasq knows."""
    reply = control(chip_dir, "dns 127.0.0.1:%s\n" % port, "modem.ctl")
    check("modem.ctl dns", reply == "ok\n", repr(reply))
    answers("dnsc start", "dnsc start\r", "Successfully processed the command on App 0")
    # the call may have given the server already: either ending will do
    answers("dnsc addsvr", "dnsc addsvr 10.0.2.3 rmnet_data0\r", "the command on App 0")
    answers("dnsc resolve through dnsmasq", "dnsc resolve peer.test rmnet_data0 v4\r", "peer.test --> 10.0.2.2",
            "Successfully processed the command on App 0")


def data_call_rows(answers, dns=None):
    """A data call brought up by hand, then pinged over and its interface
    listed; stopped at the end (data_call_stop)."""
    answers("dss_netapp is entered", "dss_netapp\r", "Command List (dss_netapp)", "BLV_Shell/dss_netapp> ")
    answers("nothing before InitTest", "ListHandles\r", "dss lib not initialized!! ",
            "Failed to process the command on App 0")
    answers("InitTest", "InitTest\r", "Successfully processed the command on App 0")
    answers("GetHandle", "GetHandle\r", "Call handle is created at index 1!!",
            "Successfully processed the command on App 0")
    answers("SetParams", "SetParams 1 umts v4 1 internet\r", "Setting tech to UMTS!!", "Setting family to IPV4!!",
            "Setting 3GPP profile to 1!!", "Setting apn to internet!!", "Successfully processed the command on App 0")
    # The call's event comes from another task and can print before the row's
    # own line.
    answers("StartCall connects", "StartCall 1\r", ("Call Created !!", "dss_test_cb NET_IS_CONN evt!!"))
    answers("ListHandles shows it connected", "ListHandles\r",
            " 1 Tech: UMTS   Family: IPV4 Profile: 1 APN internet Call status [connected]",
            "Successfully processed the command on App 0")
    answers("MTUSize v4 is no family", "MTUSize 1 v4\r", "Invalid IP family!",
            "Failed to process the command on App 0")
    answers("Root after the call", "Root\r", "BLV_Shell> ")
    answers("Net for the ping", "Net\r", "BLV_Shell/Net> ")
    answers("ping over the call", "ping 10.0.2.2 -c 3\r", "bytes from 10.0.2.2", "bytes from 10.0.2.2",
            "bytes from 10.0.2.2", "Min RTT ", "Avg RTT ", "Max RTT ", "Successfully processed the command on App 0")
    answers("ifconfig lists the call's interface", "ifconfig\r", "rmnet_data0", "IPv4: ",
            "Successfully processed the command on App 0")
    if dns is not None:
        dns_rows(answers, *dns)
    answers("Root after the ping", "Root\r", "BLV_Shell> ")


def data_call_stop(answers):
    answers("dss_netapp again", "dss_netapp\r", "BLV_Shell/dss_netapp> ")
    # The call's event comes from another task: before or after the row's own line.
    answers("StopCall", "StopCall 1\r", ("Call Stopped !!", "dss_test_cb NET_NO_NET evt!!"))
    answers("ListHandles shows it idle", "ListHandles\r", "Call status [idle]",
            "Successfully processed the command on App 0")
    answers("Root after stopping", "Root\r", "BLV_Shell> ")


def net_rows(answers):
    """The demo's network rows, queued to the application tasks, and bad
    input at them."""
    answers("Net is entered", "Net\r", "Command List (Net)", "BLV_Shell/Net> ")
    answers("ping -c 0 prints only the statistics", "ping 10.0.2.2 -c 0\r",
            "Min RTT 2147483647 ms Avg RTT 0 ms Max RTT 0 ms\n\r",
            "Successfully processed the command on App 0")
    answers("ping -s 65536 is refused", "ping 10.0.2.2 -s 65536\r", "Size should be <= 65535\n\r",
            "Failed to process the command on App 0")
    answers("ping -app 2 names no application", "ping -app 2 x\r",
            "ERROR : App ID is not valid!! Valid Ids are: 0/1", "BLV_Shell/Net> ")
    answers("the toggle row by its number", "31 7\r", " Invalid argument",
            "Successfully processed the command on App 0")
    answers("route6 prefix length 0", "route6 add rmnet_data0 2001:db8:: 0 ::1\r", "Invalid Mask Length\n\r",
            "Failed to process the command on App 0")
    answers("an unknown row", "nosuchrow\r", 'Command "nosuchrow" not found.', "BLV_Shell/Net> ")
    answers("twenty words get the usage", "ifconfig " + "w " * 19 + "\r", "[<interface name>]",
            "BLV_Shell/Net> ")
    answers("benchtx without words gives its usage", "benchtx\r", "14: benchtx [-app <app id: 0/1>] <Rx IP> <port>",
            "BLV_Shell/Net> ")
    answers("coap without words gives its usage", "coap\r", "create_session", "BLV_Shell/Net> ")
    answers("mqtt connect ends at the context", "mqtt connect -h 127.0.0.1\r", "Context not created\n\r",
            "Successfully processed the command on App 0")
    answers("mqtt publish finds no connection", "mqtt publish -t a -m b -q 0\r",
            "No MQTT Connection, Please do MQTT connection first \n\r", "Successfully processed the command on App 0")
    answers("mqtt destroy finds no connection", "mqtt destroy\r", "No MQTT Connection",
            "Failed to process the command on App 0")
    answers("mqtt retain 2", "mqtt connect -h 127.0.0.1 -r 2\r", "Retain Can not be 2\n\r", "BLV_Shell/Net> ")
    answers("ssl start server", "ssl start server\r", "SSL server started", "Successfully processed the command on App 0")
    answers("ssl stop client with only the server", "ssl stop client\r", "ERROR: SSL client not started",
            "Failed to process the command on App 0")
    answers("ssl stop server", "ssl stop server\r", "SSL server stopped", "Successfully processed the command on App 0")
    answers("Root again", "Root\r", "BLV_Shell> ")
    answers("getversion -cat 5", "version_cli_app\r", "BLV_Shell/version_cli_app> ")
    answers("category out of range", "getversion -cat 5\r", "category 5 is out of range [0~4]\n\r",
            "[-app <app_id: 0/1>] [-cat <category>]")
    answers("Root after the versions", "Root\r", "BLV_Shell> ")


def main():
    path, mode = sys.argv[1], sys.argv[2]
    dns = (os.path.dirname(os.path.dirname(path)), sys.argv[3]) if len(sys.argv) > 3 else None
    # Opened while the chip boots; each answer within a minute, as a data
    # call on a busy machine may take.
    con = open_terminal(path, 60)

    def answers(name, typed, *texts):
        """Types typed; each text must follow, in order. The text before the
        first one is returned."""
        con.send(typed)
        before = None
        for t in texts:
            try:
                if isinstance(t, tuple):   # these, in any order
                    left = list(t)
                    while left:
                        left.pop(con.expect_exact(left))
                    continue
                con.expect_exact(t)
            except (pexpect.TIMEOUT, pexpect.EOF):
                check(name, False, "typed %r, expected %r, got %r" % (typed, t, con.before))
                return None
            if before is None:
                before = con.before
        check(name, True)
        return before

    try:
        con.expect_exact(BANNER, timeout=120)
        check("banner", True)
    except (pexpect.TIMEOUT, pexpect.EOF):
        check("banner", False, "got %r" % con.before)
        return session_lines.failures
    # The demo's tasks run beside the console's thread: on a busy machine
    # they may announce themselves before its banner.
    before_banner = con.before

    # After the banner no prompt; the demo's tasks announce themselves only
    # when the demo was asked for.
    if mode == "demo":
        if "Successfully Started App 1" in before_banner:
            after = ""
            check("demo tasks started", "Successfully Started App 0" in before_banner, repr(before_banner))
        else:
            try:
                # The stub group "LWM2M_Stub_v2" waits up to 20 s for the
                # LwM2M client before the tasks start.
                con.expect_exact("Successfully Started App 1", timeout=60)
                after = con.before
                check("demo tasks started", "Successfully Started App 0" in before_banner + after,
                      repr(before_banner + after))
            except (pexpect.TIMEOUT, pexpect.EOF):
                after = con.before
                check("demo tasks started", False, repr(after))
    else:
        try:
            con.expect_exact("Started App", timeout=3)
            after = con.before
            check("demo tasks absent", False, "they started")
        except pexpect.TIMEOUT:
            after = con.before
            check("demo tasks absent", True)
    check("no prompt in AT mode", "BLV_Shell" not in after and ">" not in after, repr(after))

    answers("hello is no AT command", "hello\r", "hello\r\nERROR\r\n")
    answers("at+cgmi reaches the modem", "at+cgmi\r", "at+cgmi\r\n", "ZV\r\n", "OK\r\n")
    answers("at^ answers itself", "at^x\r", "at^x\r\nat^\r\n")
    root = ROOT_DEMO if mode == "demo" else ROOT
    answers("blv lists the root", "blv\r", "blv\r\n", root, "BLV_Shell> ")
    answers("a group's name enters it", "blv_ipc_debug\r", GROUP, "BLV_Shell/blv_ipc_debug> ")
    answers("a row runs", "ipc_show\r", "ipc_show\r\n", "BLV_Shell/blv_ipc_debug> ")
    answers("Root goes back", "Root\r", root, "BLV_Shell> ")
    answers("a device test row by its path", "blv_utility fw_setenv color null\r",
            "blv_utility fw_setenv color null\r\n", "BLV_Shell> ")
    answers("the value reads back", "blv_utility fw_printenv color\r", "color=null\r\n", "BLV_Shell> ")
    if mode == "demo":
        data_call_rows(answers, dns)
        net_rows(answers)
        data_call_stop(answers)

    # Binary bytes and a line past 255 characters: the line keeps 255
    # printable characters and the console answers the next command.
    junk = "\x00\xff\x01\x1b\x1b[\x7f\x80" + "z" * 400 + "\r"
    answers("binary bytes and an overlong line", junk, 'Command "' + "z" * 255 + '" not found.\n\r', "BLV_Shell> ")
    answers("Ctrl-C discards a typed line", "Help gone\x03\r", "Help gone\r\nBLV_Shell> \r\nBLV_Shell> ")
    answers("cursor-up recalls", "9\r\x1b[A", GROUP, "BLV_Shell/blv_ipc_debug> 9")
    answers("Help after the recalled line", "\x7f\r\x08Help\r", "Command List (blv_ipc_debug)", "BLV_Shell/blv_ipc_debug> ")
    answers("Exit brings the banner back", "Exit\r", "Exit\r\n" + BANNER)
    answers("AT mode again", "hello\r", "hello\r\nERROR\r\n")
    # Back in the shell, in the group it left.
    answers("blv returns to the group", "blv\r", GROUP, "BLV_Shell/blv_ipc_debug> ")
    answers("Reboot asks for the reset", "Reboot\r", "Reboot\r\nResetting...\r\n")
    return session_lines.failures


if __name__ == "__main__":
    sys.exit(main())
