// apps.ctl "net": each interface of the IP stack (name, flags, IPv4 address
// and mask, IPv6 addresses, MTU, administrative and operational status,
// counters), its sockets (descriptor, family, type, state, addresses, bytes
// buffered), then the stack's own dumps of its pools, receive queue, socket
// queues and mbufs. Read on the kernel worker under the stack's lock.
#include "ctl_net.h"

#include <stdio.h>

#include <string>

#include "ctl_kernel.h"
#include "ipstack.h"
#include "net_port.h"
#include "net_text.h"
#include "netif.h"
#include "socket.h"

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

}  // namespace

void add_net_commands(SimControlSocket &ctl) {
    ctl.add("net", "the IP stack's interfaces (addresses, MTU, status, counters) and its pool and queue dumps",
            [](std::string &out) { return ctl_report_in_kernel(net_report, 5000, out); });
}
