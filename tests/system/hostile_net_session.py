#!/usr/bin/env python3
"""A tethered host that means harm, on the module's USB network function
(standard ECM), joined to a namespace's TAP device by the test.

  hostile_net_session.py CHIP_DIR NAMESPACE DEVICE HOST_ADDRESS FOLDER

scapy in the namespace sends IPv6 fragments of echo requests with a hole
and a piece past the end (the checksum made for the pieces read as
contiguous), overlapping ones, a whole fragmented echo, ICMP destination
unreachable errors from an address that never took part about a TCP
connection of the module with random sequence numbers, and ICMPv6
packet-too-big from a stranger and about the module's own packets with MTUs
below 1,280. Then ping over IPv4 and IPv6 must be answered, the Net group's
benchmark sends 1 MB over TCP to a socat sink in the namespace byte for
byte while forged errors about that connection come in, and the IP
stack's pools come back to their free counts.

Prints one line per check ("PASS name" or "FAIL name: why"); the exit
status is the number of failures.
"""
import os
import re
import subprocess
import sys
import time

import session_lines
from bench_session import file_row
from session_lines import Console, check, control, demo_up_with_a_call

SCAPY = r'''
import sys
import time
from scapy.all import (AsyncSniffer, Ether, ICMPv6EchoReply, ICMPv6EchoRequest, ICMPv6PacketTooBig, ICMP, IP,
                       IPv6, IPv6ExtHdrFragment, Raw, TCP, UDP, conf, raw, sendp, sniff)
conf.verb = 0
dev, mine, host, theirs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
mac = open("/sys/class/net/%s/address" % dev).read().strip()
eth = Ether(src=mac, dst=sys.argv[5])


def echo_replies(frames, ident):
    sniffer = AsyncSniffer(iface=dev, lfilter=lambda p: ICMPv6EchoReply in p and p[ICMPv6EchoReply].id == ident)
    sniffer.start()
    time.sleep(0.3)
    for f in frames:
        sendp(eth / f, iface=dev)
    time.sleep(1.5)
    return len(sniffer.stop())


def pieces(ident, cuts):
    """Fragments of an echo request whose bytes, read in the order of cuts
    as if contiguous, carry a valid checksum: cuts is a list of (offset,
    M flag, bytes from the message at)."""
    msg = raw(IPv6(src=host, dst=mine) / ICMPv6EchoRequest(id=ident, seq=1, data=b"H" * 16))[40:]
    out = []
    for off, more, at, n in cuts:
        out.append(IPv6(src=host, dst=mine, nh=44) / IPv6ExtHdrFragment(nh=58, offset=off // 8, m=more, id=ident) /
                   Raw(msg[at:at + n]))
    return out


phase = sys.argv[6]
if phase == "hole":
    print("hole %d" % echo_replies(pieces(0x161, [(0, 1, 0, 8), (24, 1, 16, 8), (16, 0, 8, 8)]), 0x161))
if phase == "overlap":
    print("overlap %d" % echo_replies(pieces(0x162, [(0, 1, 0, 16), (8, 0, 8, 16)]), 0x162))
if phase == "whole":
    print("whole %d" % echo_replies(pieces(0x163, [(0, 1, 0, 16), (16, 0, 16, 8)]), 0x163))
if phase == "icmp":
    # ICMP errors from a stranger about a connection of the module's, random sequence numbers
    for code in (0, 1, 2, 3, 13):
        for seq in (0x12345678, 0x9abcdef0, 0x00000001):
            quote = raw(IP(src="192.168.225.1", dst=theirs) / TCP(sport=40001, dport=7100, seq=seq, flags="A"))[:28]
            sendp(eth / IP(src="192.168.225.77", dst="192.168.225.1") / ICMP(type=3, code=code) / Raw(quote), iface=dev)
if phase == "forge":
    # the module's connection to the sink: its first segment tells the
    # port; then errors of every kind about it, random sequence numbers
    syn = sniff(iface=dev, count=1, timeout=60,
                lfilter=lambda p: TCP in p and p[TCP].dport == 7100 and p[IP].src == "192.168.225.1")
    if not syn:
        print("forged none")
        sys.exit(0)
    sport = syn[0][TCP].sport
    n = 0
    for code in (0, 1, 2, 3, 13):
        for seq in (0x12345678, 0x9abcdef0, 0x00000001):
            quote = raw(IP(src="192.168.225.1", dst=theirs) / TCP(sport=sport, dport=7100, seq=seq, flags="A"))[:28]
            sendp(eth / IP(src="192.168.225.77", dst="192.168.225.1") / ICMP(type=3, code=code) / Raw(quote),
                  iface=dev)
            n += 1
    print("forged %d about port %d" % (n, sport))
if phase == "too-big":
    # a stranger's about a packet not ours, and one about ours below 1,280
    stranger = "fe80::77"
    sendp(eth / IPv6(src=stranger, dst=mine) / ICMPv6PacketTooBig(mtu=500) /
          raw(IPv6(src=stranger, dst=host) / UDP(sport=1, dport=2) / Raw(b"x" * 64)), iface=dev)
    sendp(eth / IPv6(src=stranger, dst=mine) / ICMPv6PacketTooBig(mtu=600) /
          raw(IPv6(src=mine, dst=host) / UDP(sport=1, dport=2) / Raw(b"x" * 64)), iface=dev)
print("sent")
'''


def ns(namespace, *args, **kw):
    return subprocess.run(["ip", "netns", "exec", namespace] + list(args), capture_output=True, text=True, **kw)


def counters(chip_dir):
    net = control(chip_dir, "net\n")
    reasm = re.search(r"ipv6 reassembly: (\d+) fragments, (\d+) whole, (\d+) failed \((\d+) overlapping", net)
    tcp = re.search(r"tcp: icmp errors (\d+) ignored (\d+) soft (\d+) aborting", net)
    # each pool's buffers free now and its most ever free (all it has)
    pools = {q: (int(free), int(most)) for q, free, most in
             re.findall(r"(Q\d+): size:\d+, head:\S+, tail:\S+, len:(\d+), min:\d+, max:(\d+)", net)}
    return net, reasm, tcp, pools


def ecm5_block(net):
    at = net.find("ecm5:")
    end = net.find("\n", net.find("ipv6 mtu", at)) if at >= 0 else -1
    return net[at:end] if at >= 0 else ""


def main():
    chip_dir, namespace, dev, host, folder = sys.argv[1:6]
    c = Console(os.path.join(chip_dir, "tty", "uart3"))
    if not demo_up_with_a_call(c, chip_dir):
        return session_lines.failures
    net, before_reasm, before_tcp, before_pools = counters(chip_dir)
    block = ecm5_block(net)
    m = re.search(r"inet6 (fe80:[0-9a-fA-F:]+)/", block, re.I)
    check("ecm5 has a link-local address", m is not None, repr(block))
    if m is None:
        return session_lines.failures
    mine = m.group(1).lower()
    # the module's link address: the namespace learns it from the lease
    neigh = ns(namespace, "ip", "neigh", "show", "192.168.225.1").stdout
    m = re.search(r"lladdr ([0-9a-f:]+)", neigh)
    if m is None:
        ns(namespace, "ping", "-c", "1", "-W", "2", "192.168.225.1")
        m = re.search(r"lladdr ([0-9a-f:]+)", ns(namespace, "ip", "neigh", "show", "192.168.225.1").stdout)
    check("the module's link address is known", m is not None, neigh)
    if m is None:
        return session_lines.failures
    said, errors = "", ""
    for phase in ("hole", "overlap", "whole", "icmp", "too-big"):
        ran = ns(namespace, "/usr/bin/python3", "-c", SCAPY, dev, mine, host_ll(namespace, dev), host, m.group(1),
                 phase, timeout=120)
        said += ran.stdout
        errors += ran.stderr
    ran.stderr = errors
    check("scapy sent everything", "sent" in said, said + ran.stderr[-2000:])
    check("fragments with a hole and a piece past the end draw no echo reply", "hole 0" in said, said)
    check("overlapping fragments draw no echo reply", "overlap 0" in said, said)
    check("a whole fragmented echo is answered", re.search(r"whole [1-9]", said) is not None, said)
    net, reasm, tcp, _ = counters(chip_dir)
    check("the reassembly counted both dropped datagrams",
          reasm is not None and before_reasm is not None and int(reasm.group(4)) - int(before_reasm.group(4)) == 2,
          repr(reasm.group(0) if reasm else net))
    check("forged ICMP errors about a TCP connection are ignored",
          tcp is not None and before_tcp is not None and int(tcp.group(1)) - int(before_tcp.group(1)) == 15 and
          tcp.group(3) == before_tcp.group(3), repr(tcp.group(0) if tcp else net))
    block = ecm5_block(net)
    check("packet-too-big from a stranger and below 1,280 leave both MTUs of ecm5 at 1500",
          " mtu 1500 " in block and "ipv6 mtu 1500 " in block, repr(block))

    ran = ns(namespace, "ping", "-c", "3", "-W", "2", "192.168.225.1", timeout=30)
    check("ping over IPv4 is answered", "3 received" in ran.stdout, ran.stdout + ran.stderr)
    ran = ns(namespace, "ping", "-6", "-c", "3", "-W", "2", "%s%%%s" % (mine, dev), timeout=30)
    check("ping over IPv6 is answered", "3 received" in ran.stdout, ran.stdout + ran.stderr)

    # 1 MB from the module to a sink in the namespace, forged errors about
    # that connection coming in while it runs
    c.answers("blv", "blv\r", "BLV_Shell> ")
    c.answers("Net is entered", "Net\r", "BLV_Shell/Net> ")
    before_tcp = counters(chip_dir)[2]
    forger = subprocess.Popen(["ip", "netns", "exec", namespace, "/usr/bin/python3", "-c", SCAPY, dev, mine,
                               host_ll(namespace, dev), host, m.group(1), "forge"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    time.sleep(1)   # the sniffer is up
    file_row(c, ["ip", "netns", "exec", namespace, "socat"], host, 7100, "TCP4-LISTEN:7100,reuseaddr",
             os.path.join(folder, "tcp.bin"), 1024, 1024, "of 1,024 messages of 1,024 bytes",
             "the sink got 1 MB byte for byte", "benchquit tx", lambda: time.sleep(0.5) or True)
    try:
        forged = forger.communicate(timeout=90)[0]
    except subprocess.TimeoutExpired:
        forger.kill()
        forged = forger.communicate()[0]
    tcp = counters(chip_dir)[2]
    check("forged ICMP errors about the live connection are ignored",
          "forged 15 about port" in forged and tcp is not None and before_tcp is not None and
          int(tcp.group(1)) - int(before_tcp.group(1)) == 15 and tcp.group(3) == before_tcp.group(3),
          forged[-1500:] + repr(tcp.group(0) if tcp else None))
    # Every buffer back: each pool's free count at its full count at one
    # moment. A small buffer is at times out for a while, before any
    # hostile input as well (it comes back with later traffic); a lost one
    # never comes back. A loaded machine stretches that while: a minute.
    pools = {}
    for attempt in range(120):
        pools = counters(chip_dir)[3]
        if pools and all(free == most for free, most in pools.values()):
            break
        if attempt % 5 == 4:
            ns(namespace, "ping", "-c", "1", "-W", "1", "192.168.225.1", timeout=10)
        time.sleep(0.5)
    check("the stack's pools are back at their free counts",
          len(pools) == 3 and all(free == most for free, most in pools.values()) and
          pools.keys() == before_pools.keys(), "before %r after %r" % (before_pools, pools))
    return session_lines.failures


def host_ll(namespace, dev):
    """The namespace's link-local address on dev."""
    out = ns(namespace, "ip", "-6", "addr", "show", "dev", dev).stdout
    m = re.search(r"inet6 (fe80:[0-9a-f:]+)/", out)
    return m.group(1) if m else "fe80::99"


if __name__ == "__main__":
    sys.exit(main())
