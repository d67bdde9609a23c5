#!/usr/bin/env python3
"""A production line's host at the module's debug UART 1 (the live
console): it switches into the shell, runs a short manufacturing sequence
of "mp_tool" commands and parses their key=value answers, checking each as
the line's tester would.

  mp_line.py PTY

The chip's control sockets (apps.ctl, modem.ctl) beside the tty folder
stand for the test fixture's probes: the LED pin, the power amplifier's
thermistor, the modem's IMEI item and its data profiles. Prints one line per check ("PASS
name" or "FAIL name: why"); the exit status is the number of failures.
"""
import os
import re
import sys
import time

import pexpect

import session_lines
from session_lines import check, control, open_terminal

PROMPT = "BLV_Shell> "
ROWS = 55


def answers(text):
    """The key=value pairs of a command's answer, in order."""
    pairs = []
    for line in re.split(r"\r\n|\n\r|\r|\n", text):
        if "=" in line and not line.startswith("\t"):
            key, _, value = line.partition("=")
            pairs.append((key.strip(), value))
    return pairs


class Line:
    """The module's console, one command at a time."""

    def __init__(self, path):
        self.con = open_terminal(path, 60, keep=False)

    def enter_shell(self, bound_s=90):
        deadline = time.time() + bound_s
        while time.time() < deadline:
            self.con.send("blv\r")
            try:
                self.con.expect_exact(PROMPT, timeout=3)
                # Whatever else came (a second prompt) is drained.
                try:
                    while True:
                        self.con.expect_exact(PROMPT, timeout=0.5)
                except pexpect.TIMEOUT:
                    pass
                return True
            except pexpect.TIMEOUT:
                continue
        return False

    def run(self, words):
        """Types "mp_tool WORDS": what it printed before the next prompt,
        the echoed line taken off."""
        return self.shell(("mp_tool " + words).strip())

    def shell(self, typed):
        """Any shell line: what it printed before the next prompt."""
        self.con.send(typed + "\r")
        try:
            self.con.expect_exact(PROMPT)
        except (pexpect.TIMEOUT, pexpect.EOF):
            return None
        out = self.con.before
        at = out.find(typed)
        if at >= 0:
            out = out[at + len(typed):]
        if out.startswith("\r\n"):
            out = out[2:]
        return out


def luhn_digit(fourteen):
    """The check digit a line's label printer puts after 14 IMEI digits."""
    total = 0
    for i, c in enumerate(fourteen):
        d = int(c)
        if (13 - i) % 2 == 0:
            d = d * 2
            d = d // 10 + d % 10
        total += d
    return str((9 * total) % 10)


def usage_of(out, help_text):
    return out == "usage:\r\n\tmp_tool %s\r\n" % help_text


def main():
    path = sys.argv[1]
    chip_dir = os.path.dirname(os.path.dirname(path))
    line = Line(path)
    check("the shell is entered", line.enter_shell())

    # The tool alone: its whole tree.
    out = line.run("") or ""
    helps = [l for l in out.split("\r\n") if l.startswith("\tmp_tool ")]
    check("mp_tool alone lists every row", out.startswith("Usage:\r\n") and len(helps) == ROWS,
          "%d rows: %r" % (len(helps), out[:200]))
    check("the first and last rows", helps[:1] == ["\tmp_tool lte connect APN"] and
          helps[-1:] == ["\tmp_tool watchdog enable"], repr(helps[:1] + helps[-1:]))

    # Patterns refuse before anything runs.
    gnss = "gnss num POSITIONING_SYSTEM(GPS,GLONASS,Galileo,BeiDou)"
    check("gnss num without a system", usage_of(line.run("gnss num"), gnss))
    check("gnss num in lower case", usage_of(line.run("gnss num gps"), gnss))
    check("adc read 4 is refused", usage_of(line.run("adc read 4"), "adc read CHANNEL(0~3)"))
    check("led on 1 is refused", usage_of(line.run("led on 1"), "led on [GROUP(0)]"))
    check("misc read mid x is refused", usage_of(line.run("misc read mid x"), "misc read mid"))

    # Supplies and temperatures over the board's ADC.
    control(chip_dir, "adc BLV_TEMP_PA ohm 10000\n")
    pa = dict(answers(line.run("adc read 3") or ""))
    check("adc read 3 reads the PA temperature", pa.get("value") is not None and pa.get("value") == pa.get("raw")
          and re.fullmatch(r"-?\d+", pa["value"]) is not None, repr(pa))
    temp = dict(answers(line.run("temperature lte_pa") or ""))
    check("temperature lte_pa", re.fullmatch(r"-?\d+", temp.get("temperature", "")) is not None, repr(temp))
    volt = dict(answers(line.run("voltage battery") or ""))
    check("voltage battery", re.fullmatch(r"\d+", volt.get("voltage", "")) is not None, repr(volt))

    # The LED on GPIO 24, seen on the board.
    def led_level():
        m = re.search(r"output (\d)", control(chip_dir, "gpio 24\n"))
        return m.group(1) if m else None
    check("led on with nothing", line.run("led on") == "" and led_level() == "1", repr(led_level()))
    check("led off", line.run("led off") == "" and led_level() == "0", repr(led_level()))
    check("led on with 0", line.run("led on 0") == "" and led_level() == "1", repr(led_level()))

    # The board's identity records.
    serial = "SN%d" % int(time.time())
    check("misc write serial", answers(line.run("misc write serial " + serial) or "") == [("serial", serial)])
    check("misc read serial", answers(line.run("misc read serial") or "") == [("serial", serial)])
    check("misc read fwver", answers(line.run("misc read fwver") or "") == [("fwver", "06.05.10.100")])
    check("allrfid B3B20W5", answers(line.run("misc write allrfid B3B20W5") or "") ==
          [("krfid", "B3B20W5"), ("rfid", "B3B20W5")])
    for bad in ("B45", "T35", "B000000000003"):
        check("allrfid %s is invalid" % bad, line.run("misc write allrfid " + bad) == "allrfid=invalid\r\n")
    line.run("misc write allrfid B3B20")
    check("rfid B2 is not supported", line.run("misc write rfid B2") == "rfid=notsupport\r\n")
    check("rfid B20 is taken", answers(line.run("misc write rfid B20") or "") == [("rfid", "B20")])

    # The IMEI: a wrong check digit writes nothing.
    before = control(chip_dir, "efs get /nvm/num/550\n", "modem.ctl")
    imei = dict(answers(line.run("imei read") or ""))
    check("imei read", re.fullmatch(r"\d{15}", imei.get("imei", "")) is not None, repr(imei))
    wrong = imei.get("imei", "357391080123458")
    wrong = wrong[:14] + str((int(wrong[14]) + 1) % 10) if re.fullmatch(r"\d{15}", wrong) else "357391080123459"
    check("imei write with a wrong check digit", line.run("imei write lte " + wrong) == "imei=invalid\n\r")
    check("nothing reached NV item 550", control(chip_dir, "efs get /nvm/num/550\n", "modem.ctl") == before)
    programmed = "35209900176148"
    programmed += luhn_digit(programmed)
    check("imei write lte programs and reads back", line.run("imei write lte " + programmed) ==
          "imei=%s\n\r" % programmed)
    check("NV item 550 holds it", control(chip_dir, "efs get /nvm/num/550\n", "modem.ctl") != before)
    check("imei read after programming", answers(line.run("imei read") or "") == [("imei", programmed)])

    # The inactive slots with a broken slot selection: nothing is erased.
    selection = dict(answers(line.shell("blv_utility fw_printenv boot_select") or "")).get("boot_select", "")
    slots = ("apps", "apps_1", "zvdsp", "zvdsp_1")

    def records():
        return [line.shell("blv_utility partition_record get " + p) for p in slots]
    record = records()
    line.shell("blv_utility fw_setenv boot_select 2")
    check("mtd erase with boot_select 2", line.run("mtd erase") ==
          "Error: invalid boot_select in ENV\r\nerase=FAIL\r\n")
    check("nothing was erased", records() == record and None not in record, repr(record))
    line.shell("blv_utility fw_setenv boot_select " + selection if selection else "blv_utility fw_setenv boot_select")

    # The SIM and one AT command through the modem.
    iccid = dict(answers(line.run("sim iccid") or ""))
    check("sim iccid", re.fullmatch(r"\d{18,22}", iccid.get("iccid", "")) is not None, repr(iccid))
    imsi = dict(answers(line.run("sim imsi") or ""))
    check("sim imsi", re.fullmatch(r"\d{6,15}", imsi.get("imsi", "")) is not None, repr(imsi))
    at = line.run("atcmd lte AT+CGMI") or ""
    check("atcmd lte", at.endswith("pass\n\r") and "OK" in at, repr(at))

    # Attach with an empty APN for profile 1, the tool's own data call, the
    # signal, and last the detach (low-power mode).
    connect = line.run('lte connect ""')
    check('lte connect ""', connect == "lte_connect=attached\n\r", repr(connect))
    profiles = control(chip_dir, "profile\n", "modem.ctl")
    check("profile 1's APN is empty", '3gpp 1 apn ""' in profiles, repr(profiles))
    wan = dict(answers(line.run("lte wan_ip") or ""))
    check("lte wan_ip", re.fullmatch(r"\d+\.\d+\.\d+\.\d+", wan.get("wanip", "")) is not None, repr(wan))
    rssi = line.run("lte rssi") or ""
    check("lte rssi", re.fullmatch(r"rssi=na,na,-?\d+\n\r", rssi) is not None, repr(rssi))
    disconnect = line.run("lte disconnect")
    check("lte disconnect", disconnect == "lte_disconnect=detached\n\r", repr(disconnect))
    return session_lines.failures


if __name__ == "__main__":
    sys.exit(main())
