// apps.ctl "net": each interface of the IP stack (name, flags, IPv4 address
// and mask, IPv6 addresses, MTU, administrative and operational status,
// counters), its sockets (descriptor, family, type, state, addresses, bytes
// buffered), then the stack's own dumps of its pools, receive queue, socket
// queues and mbufs. Read on the kernel worker under the stack's lock.
// "resolve" and "ping" ask the DNS client and the ping service on the same
// worker, as an application of the module would; "udp" sends one datagram
// from a socket of the stack and reads one back (an echo server's answer);
// "tether" serves the USB host on "ecm5" (its DHCP server's subnet, the DNS
// proxy's answers).
#include "ctl_net.h"

#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>

#include "ctl_kernel.h"
#include "dhcps.h"
#include "dnsc.h"
#include "ip6.h"
#include "ipstack.h"
#include "net_info.h"
#include "net_port.h"
#include "net_text.h"
#include "netif.h"
#include "socket.h"
#include "tcp.h"
#include "zvapi_dnsc.h"

namespace {

const char *status(uint32_t s) { return s == NETIF_UP ? "up" : s == NETIF_DOWN ? "down" : "-"; }

std::string v4(uint32_t a) {
    char buf[16];
    return ipstack::inet_ntop(2, &a, buf, sizeof buf) ? buf : "?";
}

std::string net_report() {
    if (!ip_stack_started()) return "ip stack not started\n";
    std::string out;
    char line[400];
    if (net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER) != 0) return "ip stack locks not made\n";
    for (netif *ifp = if_list(); ifp != nullptr; ifp = ifp->next) {
        const netif_mib &m = ifp->mib;
        snprintf(line, sizeof line,
                 "%s: flags 0x%04x type %u inet %s/%s mtu %d %s/%s in %u pkts %u octets %u discards %u unknown"
                 " out %u pkts %u octets %u discards\n",
                 ifp->name, ifp->n_flags, m.ifType, v4(ifp->n_ipaddr).c_str(), v4(ifp->snmask).c_str(), ifp->mtu,
                 status(m.ifAdminStatus), status(m.ifOperStatus), m.ifInUcastPkts + m.ifInNUcastPkts, m.ifInOctets,
                 m.ifInDiscards, m.ifInUnknownProtos, m.ifOutUcastPkts + m.ifOutNUcastPkts, m.ifOutOctets,
                 m.ifOutDiscards);
        out += line;
        for (const netif_ip6_addr &a : ifp->ip6.addrs) {
            if (a.state == 0) continue;
            char text[48];
            snprintf(line, sizeof line, "  inet6 %s/%u\n", ip6_to_text(a.addr, text), a.prefix_len);
            out += line;
        }
        if (ifp->n_flags & NF_IPV6) {
            snprintf(line, sizeof line, "  ipv6 mtu %u %s/%s\n", ifp->ip6.mtu, status(ifp->ip6.admin_status),
                     status(ifp->ip6.oper_status));
            out += line;
        }
    }
    ip6_counters c6{};
    ip6_counters_get(&c6);
    snprintf(line, sizeof line, "ipv6 reassembly: %u fragments, %u whole, %u failed (%u overlapping or past the end)\n",
             c6.reasm_reqds, c6.reasm_oks, c6.reasm_fails, c6.reasm_overlaps);
    out += line;
    tcp_counters tc{};
    tcp_counts_get(&tc);
    snprintf(line, sizeof line,
             "tcp: icmp errors %u ignored %u soft %u aborting; half-open let go %u; challenge acks %u\n",
             tc.icmp_ignored, tc.icmp_soft, tc.icmp_aborts, tc.syn_evicted, tc.challenge_acks);
    out += line;
    net_resource_unlock(NET_LOCK_STACK);
    socket_report([](const char *text, void *ctx) { *static_cast<std::string *>(ctx) += text; }, &out);
    char dump[NET_DUMP_LEN];
    const int pools = net_dump_pools_total(dump);
    out += dump;
    for (int i = 0; i < pools; ++i)
        if (net_dump_pool(uint32_t(i), dump) == 0) out += dump;
    if (net_dump_rcvdq(dump) == 0) out += dump;
    if (net_dump_socket_queues(dump) == 0) out += dump;
    if (net_dump_mbufq(dump) == 0) out += dump;
    return out;
}

std::vector<std::string> words(const std::string &args) {
    std::istringstream in(args);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The first data-call interface with an IPv4 address ("rmnet_data0" when
// none has one yet).
std::string first_data_call() {
    std::string name = "rmnet_data0";
    if (net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER) != 0) return name;
    for (netif *ifp = if_list(); ifp != nullptr; ifp = ifp->next)
        if (dnsc_iface_index(ifp->name) >= 0 && ifp->n_ipaddr != 0) {
            name = ifp->name;
            break;
        }
    net_resource_unlock(NET_LOCK_STACK);
    return name;
}

struct Answer {
    bool ok;
    std::string text;
};

const char *dns_meaning(int rc) {
    switch (rc) {
    case DNSC_ERR_BAD_NAME: return "invalid host name, or a failure the client holds";
    case DNSC_ERR_NO_ANSWER: return "no answer";
    case DNSC_ERR_NOT_READY: return "no DNS server";
    case NET_ERR_INVALID_ADDR: return "invalid address";
    case 3: return "no such name (server code 3)";
    default: return rc > 0 ? "server failure" : "failed";
    }
}

// Resolves name over server (added on the first data-call interface when
// it is not there yet), starting the DNS client for this user once.
Answer resolve(const std::string &name, const std::string &server) {
    if (!ip_stack_started()) return {false, "ip stack not started\n"};
    static bool started = false;
    if (!started) {
        if (zvapi_Net_DNSc_Command(ZVAPI_DNSC_START) != 0) return {false, "-1 DNS client not started\n"};
        started = true;
    }
    const std::string ifname = first_data_call();
    uint32_t slot = 0;
    if (zvapi_Net_DNSc_Get_Server_Index(server.c_str(), &slot, ifname.c_str()) != 0) {
        const int rc = zvapi_Net_DNSc_Add_Server_on_iface(server.c_str(), ZVAPI_DNSC_ANY_SLOT, ifname.c_str());
        if (rc != 0) return {false, std::to_string(rc) + " server " + server + " not added on " + ifname + "\n"};
    }
    ip46addr addr{};
    addr.type = 2;
    const int rc = zvapi_Net_DNSc_Reshost_on_iface(name.c_str(), &addr, ifname.c_str());
    if (rc != 0) return {false, std::to_string(rc) + " " + dns_meaning(rc) + "\n"};
    return {true, v4(addr.a.addr4) + "\n"};
}

Answer ping(uint32_t dst) {
    if (!ip_stack_started()) return {false, "ip stack not started\n"};
    zvapi_ping_opts_mask opts{};
    opts.mask = ZVAPI_PING_DST;
    opts.dst = dst;
    zvapi_ping_result_ttl res{};
    const int rc = zvapi_Net_Ping_With_Options(&opts, &res);
    char line[220];
    if (rc == 0) {
        snprintf(line, sizeof line, "%s from %s ttl %u\n", res.text, v4(dst).c_str(), res.ttl);
        return {true, line};
    }
    if (rc == NET_ERR_INVALID_ADDR)
        snprintf(line, sizeof line, "%d invalid address\n", rc);
    else
        snprintf(line, sizeof line, "%d %s (type %d code %d)\n", rc, res.text[0] != 0 ? res.text : "failed",
                 res.type, res.code);
    return {false, line};
}

// One datagram of text to dst:port from a fresh socket, and the first
// datagram back within three seconds.
Answer udp_echo(uint32_t dst, uint16_t port, const std::string &text) {
    if (!ip_stack_started()) return {false, "ip stack not started\n"};
    const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
    if (fd < 0) return {false, std::to_string(fd) + " no socket\n"};
    const auto fail = [fd](const char *what) {
        const int32_t err = zvapi_errno(fd);
        zvapi_socketclose(fd);
        return Answer{false, std::string(what) + " (error " + std::to_string(err) + ")\n"};
    };
    so_sockaddr_in to{};
    to.family = SO_AF_INET;
    to.port = __builtin_bswap16(port);
    to.addr = dst;
    const int32_t len = int32_t(text.size());
    if (zvapi_sendto(fd, text.data(), len, 0, &to, sizeof to) != len) return fail("not sent");
    zv_fd_set rd;
    zvapi_fd_zero(&rd);
    zvapi_fd_set(fd, &rd);
    if (zvapi_select(&rd, nullptr, nullptr, 3000) <= 0) return fail("no answer in 3 s");
    char buf[1500];
    so_sockaddr_in from{};
    int32_t fromlen = sizeof from;
    const int32_t n = zvapi_recv_from(fd, buf, sizeof buf, 0, &from, &fromlen);
    if (n < 0) return fail("not received");
    zvapi_socketclose(fd);
    return {true, std::to_string(n) + " bytes from " + v4(from.addr) + ":" +
                      std::to_string(__builtin_bswap16(from.port)) + ": " + std::string(buf, size_t(n)) + "\n"};
}

// A socket of the stack bound to a local port and kept until released, so
// that an application's bind of that port meets it taken.
int32_t g_held_fd = -1;

Answer hold_port(uint16_t port) {
    if (!ip_stack_started()) return {false, "ip stack not started\n"};
    if (g_held_fd >= 0) return {false, "a port is held already\n"};
    const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
    if (fd < 0) return {false, std::to_string(fd) + " no socket\n"};
    so_sockaddr_in local{};
    local.family = SO_AF_INET;
    local.port = __builtin_bswap16(port);
    if (zvapi_bind(fd, &local, sizeof local) != 0) {
        const int32_t err = zvapi_errno(fd);
        zvapi_socketclose(fd);
        return {false, "not bound (error " + std::to_string(err) + ")\n"};
    }
    g_held_fd = fd;
    return {true, "held " + std::to_string(port) + "\n"};
}

Answer release_port() {
    if (g_held_fd < 0) return {false, "no port held\n"};
    zvapi_socketclose(g_held_fd);
    g_held_fd = -1;
    return {true, "released\n"};
}

// Runs job on the kernel worker; its answer, or why there is none.
bool in_kernel(std::function<Answer()> job, int timeout_ms, std::string &out) {
    auto answer = std::make_shared<Answer>(Answer{false, ""});
    if (!ctl_run_in_kernel([answer, job] { *answer = job(); }, timeout_ms)) {
        out = "the firmware did not answer\n";
        return false;
    }
    out = answer->text;
    return answer->ok;
}

// "tether": the DHCP server's pool; "tether A.B.C.D/N [LEASE]": the subnet
// of "ecm5" and a pool of its other host addresses; "tether dns a|aaaa
// on|off": the DNS proxy's answers of that type.
Answer tether(const std::vector<std::string> &w) {
    if (!ip_stack_started()) return {false, "ip stack not started\n"};
    if (w.empty()) {
        uint32_t start = 0, end = 0;
        if (dhcp_server_pool(&start, &end) == 0) return {true, "dhcp server off\n"};
        return {true, "dhcp server pool " + v4(__builtin_bswap32(start)) + " - " + v4(__builtin_bswap32(end)) + "\n"};
    }
    if (w[0] == "dns") {
        const bool on = w[2] == "on";
        (w[1] == "a" ? dns_proxy_enable_a : dns_proxy_enable_aaaa)(on ? 1 : 0);
        return {true, "dns proxy " + w[1] + (on ? " answers on\n" : " answers off\n")};
    }
    const size_t slash = w[0].find('/');
    uint32_t addr = 0;
    const std::string prefix = w[0].substr(slash + 1);
    const int bits = atoi(prefix.c_str());
    const uint32_t mask = __builtin_bswap32(uint32_t(0xFFFFFFFFull << (32 - bits)));
    const uint32_t lease = w.size() > 1 ? uint32_t(strtoul(w[1].c_str(), nullptr, 10)) : 86400u;
    if (ipstack::inet_pton(2, w[0].substr(0, slash).c_str(), &addr) != 0 || (addr & ~mask) == 0 ||
        (addr | mask) == 0xFFFFFFFFu)
        return {false, "not a host address of its subnet\n"};
    if (dhcp_server_set(addr, mask, lease) != 0) return {false, "-1 no ecm5\n"};
    return tether({});
}

bool digits(const std::string &s, size_t max) {
    return !s.empty() && s.size() <= max && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

void add_net_commands(SimControlSocket &ctl) {
    ctl.add("resolve", "NAME [SERVER] the name's IPv4 address from the DNS client (server 10.0.2.3 by default, "
                       "added on the first data-call interface when missing), or the error and its code",
            [](const std::string &args, std::string &out) {
                const std::vector<std::string> w = words(args);
                if (w.empty() || w.size() > 2 || w[0].size() > 255) {
                    out = "usage: resolve NAME [SERVER]\n";
                    return false;
                }
                const std::string name = w[0], server = w.size() > 1 ? w[1] : "10.0.2.3";
                return in_kernel([name, server] { return resolve(name, server); }, 20000, out);
            });
    ctl.add("ping", "ADDRESS one ICMP echo to an IPv4 address: the answer's text and TTL, or the error and its code",
            [](const std::string &args, std::string &out) {
                const std::vector<std::string> w = words(args);
                uint32_t dst = 0;
                if (w.size() != 1 || ipstack::inet_pton(2, w[0].c_str(), &dst) != 0) {
                    out = "usage: ping ADDRESS (IPv4)\n";
                    return false;
                }
                return in_kernel([dst] { return ping(dst); }, 5000, out);
            });
    ctl.add("udp", "ADDRESS PORT TEXT one datagram from a socket of the stack to an IPv4 address and port, and "
                   "the first datagram back within 3 s (its length, sender and text); udp hold PORT: a socket "
                   "bound to the local port and kept (one at a time), udp release: closed",
            [](const std::string &args, std::string &out) {
                const std::vector<std::string> w = words(args);
                uint32_t dst = 0;
                unsigned long port = 0;
                char *end = nullptr;
                if (w.size() == 2 && w[0] == "hold") {
                    port = strtoul(w[1].c_str(), &end, 10);
                    if (*end != 0 || port == 0 || port > 65535) {
                        out = "usage: udp hold PORT (1-65535)\n";
                        return false;
                    }
                    return in_kernel([port] { return hold_port(uint16_t(port)); }, 5000, out);
                }
                if (w.size() == 1 && w[0] == "release") return in_kernel(release_port, 5000, out);
                if (w.size() >= 2) port = strtoul(w[1].c_str(), &end, 10);
                if (w.size() != 3 || ipstack::inet_pton(2, w[0].c_str(), &dst) != 0 || end == nullptr ||
                    *end != 0 || port == 0 || port > 65535 || w[2].size() > 1024) {
                    out = "usage: udp ADDRESS PORT TEXT (IPv4, port 1-65535, text of at most 1024 bytes)\n";
                    return false;
                }
                const std::string text = w[2];
                return in_kernel([dst, port, text] { return udp_echo(dst, uint16_t(port), text); }, 8000, out);
            });
    ctl.add("tether", "[A.B.C.D/N [LEASE] | dns a|aaaa on|off] the USB host's DHCP server on ecm5 (its address and "
                      "subnet, a pool of the subnet's other host addresses, lease seconds, 86400 by default) and the "
                      "DNS proxy's answers; alone: the pool",
            [](const std::string &args, std::string &out) {
                const std::vector<std::string> w = words(args);
                const bool dns = w.size() == 3 && w[0] == "dns" && (w[1] == "a" || w[1] == "aaaa") &&
                                 (w[2] == "on" || w[2] == "off");
                const size_t slash = w.empty() ? std::string::npos : w[0].find('/');
                const bool subnet = !w.empty() && w.size() <= 2 && w[0] != "dns" && slash != std::string::npos &&
                                    digits(w[0].substr(slash + 1), 2) && atoi(w[0].c_str() + slash + 1) >= 8 &&
                                    atoi(w[0].c_str() + slash + 1) <= 30 && (w.size() < 2 || digits(w[1], 9));
                if (!w.empty() && !dns && !subnet) {
                    out = "usage: tether [A.B.C.D/N [LEASE] | dns a|aaaa on|off]\n";
                    return false;
                }
                return in_kernel([w] { return tether(w); }, 5000, out);
            });
    ctl.add("net", "the IP stack's interfaces (addresses, MTU, status, counters) and its pool and queue dumps",
            [](std::string &out) { return ctl_report_in_kernel(net_report, 5000, out); });
}
