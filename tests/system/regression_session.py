#!/usr/bin/env python3
"""A tester at the module's live console running rows of the "regression"
group from inside the group, reading each row's lines and its
"-----NAME PASS-----" or "-----NAME FAIL-----" line.

  regression_session.py PTY net|wired|unwired|gnss|gnss-full|gnss-long|sms|loaded|location|location-long|mux

net: the network rows against socat echo servers on the host's loopback
(10.0.2.2 from the module) and dnsmasq naming the test server; the test
starts them. wired: the board has pin 8 wired to pin 9 and the application
UART looped (--wire); unwired: it has neither. gnss: the GNSS rows with
the modem playing a GPX walk; gnss-full: the time and orbit row with the
file system full; gnss-long: the 300 s session row with the walk and with
the modem never fixing. sms: the SMS loopback row, short and long, with the
modem's network echoing what is sent (a user boot). loaded: the base id
and the GNSS rows with the modem's device management saying the GNSS
engine holds the radio (a user boot). location: the terrestrial
positioning row on a user boot with a GPX walk; location-long adds the
GNSS and eDRX row. mux: the console line handed to the module and back,
a key typed at each step. Prints one line per check
("PASS name" or "FAIL name: why"); the exit status is the number of
failures.
"""
import os
import sys
import threading
import time

import pexpect

import session_lines
from mp_line import Line
from mp_line import PROMPT as ROOT_PROMPT
from session_lines import check, control

GROUP_PROMPT = "BLV_Shell/regression> "


class Regression:
    """The console inside the "regression" group."""

    def __init__(self, path):
        self.line = Line(path)
        self.con = self.line.con

    def enter(self):
        if not self.line.enter_shell():
            return False
        self.con.send("regression\r")
        try:
            self.con.expect_exact(GROUP_PROMPT, timeout=10)
            return True
        except (pexpect.TIMEOUT, pexpect.EOF):
            return False

    def fill_file_system(self):
        """Fills the file system from the "blv_utility" group: the orbit file
        an earlier row left removed, the apps partition's length record set
        to 4,800,000 bytes, then the partition copied into files until a
        copy no longer fits. Back at the root."""
        prompt = "BLV_Shell/blv_utility> "
        if not self.line.enter_shell():
            return False
        self.con.send("blv_utility\r")
        self.con.expect_exact(prompt, timeout=10)
        self.con.send("file delete %s\r" % VORN)
        self.con.expect_exact(prompt, timeout=10)
        self.con.send("partition_record set apps 4800000\r")
        self.con.expect_exact(prompt, timeout=10)
        full = False
        for n in range(1, 6):
            self.con.send("partition_to_afs apps /fill%d\r" % n)
            self.con.expect_exact(prompt, timeout=120)
            if "Error" in self.con.before:
                full = True
                break
        self.con.send("Root\r")
        self.con.expect_exact(ROOT_PROMPT, timeout=10)
        return full

    def row(self, typed, bound_s=120):
        """Types a row's line: (passed, what it printed), passed None when no
        verdict came."""
        name = typed.split()[0]
        self.con.send(typed + "\r")
        try:
            i = self.con.expect_exact(["-----%s PASS-----" % name, "-----%s FAIL-----" % name], timeout=bound_s)
            out = self.con.before
            self.con.expect_exact(GROUP_PROMPT, timeout=10)
        except (pexpect.TIMEOUT, pexpect.EOF):
            return None, self.con.before
        at = out.find(typed)
        return i == 0, out[at + len(typed):] if at >= 0 else out


def verdict(name, got, passed, *texts, absent=()):
    ok, out = got
    why = ""
    if ok is not passed:
        why = "verdict %r" % ok
    for t in texts:
        if t not in out:
            why += " missing %r" % t
    for t in absent:
        if t in out:
            why += " has %r" % t
    check(name, why == "", why + " in " + repr(out[-1500:]))
    return out


def net(r, chip_dir, dns_port):
    # Before the data call: no address, and sends that fail.
    verdict("cm_get_ip_address without an address", r.row("cm_get_ip_address"), False, "IP:N/A\n\r")
    out = verdict("a UDP test without a call", r.row("network_udp_socket_send_remote_ip_return"), False,
                  "Failed to send hello (net_result: ", "[BLV_ERRNO] UDP socket send fail \n\r")
    check("only the first error is printed", out.count("[BLV_ERRNO]") == 1, repr(out))

    verdict("the loopback row on a CAN board", r.row("platform_pin7_pin8_gpio_uart_loopback"), False,
            "This board's app uart is occupied by CAN and can't do this regression.\r\n")

    call = control(chip_dir, "call up internet ipv4\n")
    check("a data call", call.endswith("ok\n"), repr(call))
    check("the test server is named", control(chip_dir, "dns 127.0.0.1:%s\n" % dns_port, "modem.ctl") == "ok\n")
    # The stack's DNS client started with the network's server on the call,
    # as the application's start of a call leaves it.
    answer = control(chip_dir, "resolve regression.test\n")
    check("the DNS client asks the network's server", answer == "10.0.2.2\nok\n", repr(answer))
    verdict("network_dns_query", r.row("network_dns_query"), True,
            "Test at_DNSQueryMsg IP = %d (10.0.2.2)\n\r" % int.from_bytes(bytes([10, 0, 2, 2]), "little"))
    # The TCP rows both use local port 5555: the one that closed first holds
    # it for a while (TIME_WAIT), so the UDP rows run between them.
    tcp, udp = "OEM_PPPSOCKET_TCP_SOCKET_CONNECT", "OEM_PPPUDP_UDP_SOCKET_CONNECT"

    def tcp_row(name):
        # The stack's TIME_WAIT runs on its slow timer, which falls behind on
        # a loaded machine: while port 5555 is still held the open fails,
        # and the row fails without a line (no error line names a TCP open).
        # Such a row is typed again, for a bounded time.
        deadline = time.monotonic() + 90
        got = r.row(name)
        while got[0] is False and got[1].strip() == "" and time.monotonic() < deadline:
            time.sleep(5)
            got = r.row(name)
        return got

    for name, opened in (("network_tcp_socket_send_remote_domain", tcp),
                         ("network_udp_socket_send_remote_ip", udp),
                         ("network_udp_socket_send_remote_ip_connect", udp),
                         ("network_udp_socket_send_remote_ip_connect_return", udp),
                         ("network_udp_socket_send_remote_ip_return", udp),
                         ("network_udp_socket_send_remote_domain", udp),
                         ("network_udp_socket_send_remote_domain_connect", udp),
                         ("network_udp_socket_send_remote_domain_connect_return", udp),
                         ("network_udp_socket_send_remote_domain_return", udp),
                         ("network_tcp_socket_send_remote_ip", tcp)):
        verdict(name, tcp_row(name) if opened == tcp else r.row(name), True, opened,
                absent=("[BLV_ERRNO]", "Failed to send"))

    # Socket 1's local port taken by another socket of the stack: the open
    # fails, and only its line is printed though the sends failed too.
    held = control(chip_dir, "udp hold 5555\n")
    check("port 5555 held", held == "held 5555\nok\n", repr(held))
    out = verdict("a UDP test whose open fails", r.row("network_udp_socket_send_remote_ip_return"), False,
                  "[BLV_ERRNO] UDP socket open fail \n\r")
    check("only the open's error line", out.count("[BLV_ERRNO]") == 1, repr(out))
    check("port 5555 released", control(chip_dir, "udp release\n") == "released\nok\n")

    check("the DNS fails", control(chip_dir, "dns none\n", "modem.ctl") == "ok\n")
    verdict("network_dns_query without DNS", r.row("network_dns_query"), False, "[BLV_ERRNO] DNS query fail \n\r")
    verdict("cm_pdn_status with three parameters", r.row("cm_pdn_status success internet 1"), False,
            "Usage: cm_pdn_status <success | fail> <apn> <pdp type> <roaming_enable>\n\r")


def toggle_pin(chip_dir, pin, stop):
    level = 1
    while not stop.is_set():
        control(chip_dir, "gpio %d %d\n" % (pin, level))
        level ^= 1
        time.sleep(0.3)


def platform(r, chip_dir, wired):
    verdict("test_regression", r.row("test_regression"), True, "Hello regression function\n\r")
    verdict("hw_support", r.row("hw_support"), True, "HW_CAN: ", "HW_BLE: ")
    for count in ("0", "501"):
        verdict("sms_send_loopback with count " + count, r.row("sms_send_loopback 5550100 short " + count), False,
                "Usage:sms_send_loopback <sender_number> <sms_length> <count>\n\r")
    if wired:
        verdict("the controller link answers the kick", r.row("platform_i2c_mcu_send_data", 60), True,
                "at_I2cSenddata(): pass\r\n")
        # A controller that answers only the null data: the row passes on it.
        mute = control(chip_dir, "mcu fault own\n")
        check("the controller leaves its own command unanswered", "mcu fault own" in mute, repr(mute))
        verdict("the controller row passes on the null-data reply alone", r.row("platform_i2c_mcu_send_data", 60),
                True, "error: no mcu reponse\r\n", "at_I2cSenddata(): send null data: pass\r\n",
                absent=("at_I2cSenddata(): pass\r\n",))
        control(chip_dir, "mcu fault none\n")
        verdict("the loopback row on a wired board", r.row("platform_pin7_pin8_gpio_uart_loopback", 90), True,
                "pin7/pin8 GPIO: pass\r\n", "pin7/pin8 UART: pass\r\n", "at_getGpioConfig(): pass\r\n",
                "at_writeGpioDirect(): pass\r\n", "at_setGpioReadInterval(): pass\r\n")
        # The operator pulls the monitored pin up and down.
        stop = threading.Event()
        toggler = threading.Thread(target=toggle_pin, args=(chip_dir, 27, stop))
        toggler.start()
        try:
            verdict("the GPIO monitor sees both levels", r.row("platform_gpio_monitor", 60), True, "gpio(27) = 1",
                    "gpio(27) = 0", absent=("error: timeout",))
        finally:
            stop.set()
            toggler.join()
    else:
        verdict("the loopback row without the wires", r.row("platform_pin7_pin8_gpio_uart_loopback", 90), False,
                absent=("pin7/pin8 UART: pass",))
        out = verdict("the GPIO monitor with no level seen", r.row("platform_gpio_monitor", 60), False,
                      "time left: 0 sec\r\n", "error: timeout\r\n")
        check("the time-out line once", out.count("error: timeout") == 1, repr(out))
        verdict("cm_get_ip_address without a call", r.row("cm_get_ip_address"), False, "IP:N/A\n\r")
        # Last: a power-off with no delay, only once the writer runs.
        r.con.send("file_ops_shutdown 0\r")
        try:
            r.con.expect_exact("Going to shutdown\r\n", timeout=60)
            out = r.con.before
            check("the writer started before the power-off", "file thread - start\r\n" in out and
                  "delay 0 ms to shutdown" in out and out.find("file thread - start") < out.find("delay 0 ms"),
                  repr(out))
        except (pexpect.TIMEOUT, pexpect.EOF):
            check("the writer started before the power-off", False, repr(r.con.before))


VORN = "/customer/vorn3.bin"


def rmc_sentences(out):
    """The RMC sentences a GNSS row printed, in order."""
    return [l for l in out.split("[MSG Receive]") if l.startswith("$G") and l[3:7] == "RMC,"]


def gnss(r, chip_dir, mode):
    if mode == "gnss":
        out = verdict("gps_priority_and_loaded on the modem's loaded state", r.row("gps_priority_and_loaded", 90),
                      False, "Error: GPS is not loaded. (loaded = 1)\r\n",
                      absent=("Error: fail to set", "Error:  mode:"))
        check("the row's handler prints each sentence of the batches",
              rmc_sentences(out) and "Len: " in out and "msg ID: 18\n\r" in out, repr(out[-1500:]))
        # An engine still searching reports no position: the module's
        # sentences say "V".
        check("the modem stops fixing", "nofix on" in control(chip_dir, "loc nofix on\n", "modem.ctl"))
        out = verdict("gps_priority_and_loaded without a fix", r.row("gps_priority_and_loaded", 90), False,
                      "Error: GPS is not loaded. (loaded = 1)\r\n")
        # A batch the engine made before it stopped fixing may still be on
        # its way when the row starts: sentences with a fix can come first,
        # never after the first one without.
        rmc = rmc_sentences(out)
        first_v = next((i for i, l in enumerate(rmc) if l.split(",")[2] == "V"), None)
        check("every RMC sentence without a fix says V",
              first_v is not None and all(l.split(",")[2] == "V" for l in rmc[first_v:]),
              repr([l for l in rmc if l.split(",")[2] != "V"][-3:] + rmc[-2:]))
        check("the modem fixes again", "nofix off" in control(chip_dir, "loc nofix off\n", "modem.ctl"))
        # The stand-in's orbit validity answers nothing valid, so the row
        # gets as far as the first injection.
        verdict("gps_nitz_inject_time_and_vorn up to the injection", r.row("gps_nitz_inject_time_and_vorn", 90),
                False, "==== assume current time is 2020-09-18_00:00:00 ====\n\r", "at_getUtcTime(): pass\n\r",
                "blv_setTime(): pass\n\r", "inject system to gps engine: pass\n\r",
                "at_GpsInjectAssistanceData(): inject valid gps vorn: error: inject fail\n\r",
                absent=("Can't create", "Wrong VORN file"))
    elif mode == "gnss-full":
        verdict("gps_nitz_inject_time_and_vorn with the file system full", r.row("gps_nitz_inject_time_and_vorn", 90),
                False, "Can't create test vorn file: %s\n\r" % VORN,
                absent=("at_getUtcTime()", "Wrong VORN file"))
    else:
        out = verdict("gps_start_stop on the walk", r.row("gps_start_stop", 400), True, "[MSG Receive]$G",
                      absent=("Position Not Fixed!",))
        rmc = rmc_sentences(out)
        check("the last RMC sentence has a fix", bool(rmc) and rmc[-1].split(",")[2] == "A", repr(rmc[-1:]))
        check("the modem stops fixing", "nofix on" in control(chip_dir, "loc nofix on\n", "modem.ctl"))
        out = verdict("gps_start_stop without a fix", r.row("gps_start_stop", 400), False, "Position Not Fixed!\n\r")
        # Without positions the engine's RMC sentences say "V".
        rmc = rmc_sentences(out)
        check("the last RMC sentence says V", bool(rmc) and all(l.split(",")[2] == "V" for l in rmc), repr(rmc[-3:]))
        control(chip_dir, "loc nofix off\n", "modem.ctl")


def loaded(r, chip_dir):
    """A user boot: the connection manager asks device management whether
    the GNSS engine holds the radio (loaded state 2 or 4)."""
    # The row reads what the connection manager has: asked again until the
    # cell is known.
    got = (None, "")
    for _ in range(30):
        got = r.row("cm_get_OemPswInfo")
        if got[0]:
            break
        time.sleep(1)
    verdict("cm_get_OemPswInfo with the radio free", got, True, "[BASE ID] ", absent=("[BASE ID] 65535 ",))
    # The modem's cell location: its serving cell (PCI 301, EARFCN 6300,
    # RSRP -95 dBm, RSRQ -10 dB, timing advance 12) measured on its frequency.
    verdict("cm_readLteNeighbors", r.row("cm_readLteNeighbors"), True, "[RAT] 4 \n\r", "[MCC] 208 \n\r",
            "[LTE NEIGHBOR NUM] 1 \n\r", "[WCDMA NEIGHBOR NUM] 0 \n\r", "LTE NEIGHBOR CELL ID[0] :301 \n\r",
            "LTE NEIGHBOR SIGBAL STRENGTH[0] : -95 \n\r", absent=("not available",))
    verdict("cm_readLteNeighborsWPN", r.row("cm_readLteNeighborsWPN"), True, "\npMax: 1 \n\n\r",
            "nghbrWPN[0].mcc 208 \n\r", "nghbrWPN[0].ta 12 \n\r", "nghbrWPN[0].earfcn 6300 \n\r",
            "nghbrWPN[0].pcid 301 \n\r", "nghbrWPN[0].rsrp -95 \n\r", "nghbrWPN[0].rsrq -10 \n\r",
            absent=("not available",))
    check("the engine holds the radio", "loaded 2\nok\n" in control(chip_dir, "app loaded 2\n", "modem.ctl"))
    verdict("cm_get_OemPswInfo hides the base id", r.row("cm_get_OemPswInfo"), True, "[BASE ID] 65535 \n\r")
    verdict("gps_priority_and_loaded with the engine loaded", r.row("gps_priority_and_loaded", 90), True,
            "pass: at_gps_set_priority()\r\n", "pass: at_gps_get_priority()\r\n", absent=("Error",))
    check("the radio is free again", "loaded 1\nok\n" in control(chip_dir, "app loaded 1\n", "modem.ctl"))
    verdict("cm_get_OemPswInfo shows the base id again", r.row("cm_get_OemPswInfo"), True, "[BASE ID] ",
            absent=("[BASE ID] 65535 ",))


def location(r, chip_dir, long):
    """A user boot with the modem playing a GPX walk: terrestrial
    positioning refused without the network and taken with it, its report,
    then GNSS beside it; with long, GNSS while the link sleeps in eDRX
    (about four minutes)."""
    out = verdict("wpn_get_location", r.row("wpn_get_location", 300), True,
                  "Disconnect network and WPN should fail later\r\n", "pass: WPN can't start without network\r\n",
                  "Connect network and WPN should work well later\r\n", "pass: WPN started with network\r\n",
                  "start GPS to check it's function\r\n", "pass: GPS is not blocked by WPN\r\n")
    check("a report or its failure is printed", "==== WPN report ====" in out or "Err: msg_cb: msg result = " in out,
          repr(out[-800:]))
    if long:
        verdict("cm_set_edrx_to_test_gnss_wwan_coexistence",
                r.row("cm_set_edrx_to_test_gnss_wwan_coexistence", 400), True,
                "Please end call on BS before test edrx\n\r", "NMEA count = 30\n\r",
                absent=("Cannot access Internet!", "Position Not Fixed!"))


def mux(r):
    """The console line handed to the module and back, a key for each
    change: the lines come on the same pty whoever owns it."""
    steps = (("prov: set console baud rate to 230400 with parity as none", 'prov: press "a" to continue', "a",
              "prov: at_UartSetBaudRate(230400): pass"),
             ("prov: set console baud rate to 115200 with parity = none", 'app: press "1" to continue', "1",
              "app: at_SelectUART(1): pass"),
             ("app: set console baud rate to 230400 with parity = none", 'app: press "2" to continue', "2",
              "app: at_Uart2Config(230400): pass"),
             ("app: set console baud rate to 460800 with parity = odd and stopbits = 2", 'app: press "3" to continue',
              "3", "app: at_Uart2ReConfig(460800, PARITY_ODD, STOPBIT_2): pass"),
             ("app: set console baud rate to 115200 with parity = none", 'prov: press "b" to continue', "b",
              "prov: at_SelectUART(0): pass"))
    r.con.send("uart_prov_app_mux\r")
    for ask, press, k, passed in steps:
        try:
            r.con.expect_exact(ask, timeout=20)
            time.sleep(0.5)   # the change is made after the line
            r.con.send("x")
            r.con.expect_exact(press, timeout=20)
            r.con.send(k)
            r.con.expect_exact(passed, timeout=20)
        except (pexpect.TIMEOUT, pexpect.EOF):
            check("uart_prov_app_mux: " + passed, False, repr(r.con.before[-600:]))
            return
        check("uart_prov_app_mux: " + passed, True)
    try:
        r.con.expect_exact("-----uart_prov_app_mux PASS-----", timeout=20)
        out = r.con.before
        r.con.expect_exact(GROUP_PROMPT, timeout=10)
        check("uart_prov_app_mux", "prov: result: pass" in out, repr(out[-600:]))
    except (pexpect.TIMEOUT, pexpect.EOF):
        check("uart_prov_app_mux", False, repr(r.con.before[-600:]))


def sms(r, chip_dir):
    check("the network echoes", control(chip_dir, "sms loopback on\n", "modem.ctl") == "ok\n")
    for length, text in (("short", "AT+XINVER"), ("long", "abcdefghijklmnopqrstuvwxyz0123456789" * 5)):
        out = verdict("sms_send_loopback %s once" % length, r.row("sms_send_loopback 5550100 %s 1" % length, 120),
                      True, "Send SMS %s to 5550100...\n\r" % text,
                      "Phone number: 5550100, Message: %s \n\r" % text, "Receive SMS Pass\n\r",
                      absent=("Receive SMS Failed",))
        check("one echo for the %s text" % length, out.count("Receive SMS Pass") == 1, repr(out[-600:]))


def fota(r, url):
    verdict("fota_set_fota_url", r.row("fota_set_fota_url " + url), True)
    # The session starts 15 s after the trigger and reports its end state.
    verdict("fota_trigger ends with the session", r.row("fota_trigger", 240), True)


def main():
    path, mode = sys.argv[1], sys.argv[2]
    chip_dir = os.path.dirname(os.path.dirname(path))
    r = Regression(path)
    if mode == "gnss-full":
        check("the file system is filled to the last block", r.fill_file_system())
    check("the regression group is entered", r.enter())
    if mode == "net":
        net(r, chip_dir, sys.argv[3])
    elif mode == "sms":
        sms(r, chip_dir)
    elif mode == "loaded":
        loaded(r, chip_dir)
    elif mode == "mux":
        mux(r)
    elif mode.startswith("location"):
        location(r, chip_dir, mode == "location-long")
    elif mode == "fota":
        fota(r, sys.argv[3])
    elif mode.startswith("gnss"):
        gnss(r, chip_dir, mode)
        # Back at the root for the next session on the same chip.
        r.con.send("Root\r")
        try:
            r.con.expect_exact(ROOT_PROMPT, timeout=10)
        except (pexpect.TIMEOUT, pexpect.EOF):
            check("back at the root", False, repr(r.con.before))
    else:
        platform(r, chip_dir, mode == "wired")
    return session_lines.failures


if __name__ == "__main__":
    sys.exit(main())
