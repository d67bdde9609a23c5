// IPv6 test helpers over the scripted peer: datagrams, neighbour-discovery
// messages and what the stack sent, for the IPv6 layer's tests and those
// of the layers above it.
#pragma once

#include <string.h>

#include <vector>

#include "ip6.h"
#include "ipstack_testing.h"
#include "net_peer.h"
#include "net_port.h"

namespace ip6_test {

using net_peer::Bytes;
using net_peer::Ip6Addr;
using net_peer::Mac;

inline const Mac kEcmMac = {0x02, 0, 0, 0, 0, 0x05};
inline const Mac kPeerMac = {0x02, 0, 0, 0, 0, 0x99};

inline Bytes datagram(const Ip6Addr &src, const Ip6Addr &dst, uint8_t next, const Bytes &payload,
                      uint8_t hops = 64) {
    net_peer::Ip6 h;
    h.next = next;
    h.src = src;
    h.dst = dst;
    h.hop_limit = hops;
    return net_peer::ipv6(h, payload);
}

// A global IPv6 address on an interface as a data call gives it (the
// link-local form of its identifier beside it, MTU 1,500); the stack's answer.
inline int config_ip6(const char *ifname, const Ip6Addr &addr, const Ip6Addr &gateway) {
    netif_addr_info info{};
    info.family = NET_AF_INET6;
    memcpy(info.addr.v6, addr.data(), 16);
    memcpy(info.gateway.v6, gateway.data(), 16);
    return netif_config_addrs(ifname, &info, 1500);
}

inline Bytes echo_request(const Ip6Addr &src, const Ip6Addr &dst, uint16_t id, uint16_t seq, const Bytes &data) {
    return datagram(src, dst, net_peer::kIcmp6,
                    net_peer::icmp6(src, dst, 128, 0, uint32_t(id) << 16 | seq, data));
}

// An ND message (hop limit 255 unless said) with a link-address option of
// type opt (0: none) carrying mac.
inline Bytes nd(const Ip6Addr &src, const Ip6Addr &dst, uint8_t type, uint32_t rest, Bytes body, uint8_t opt,
                const Mac &mac, uint8_t hops = 255) {
    if (opt != 0) {
        body.push_back(opt);
        body.push_back(1);
        body.insert(body.end(), mac.begin(), mac.end());
    }
    return datagram(src, dst, net_peer::kIcmp6, net_peer::icmp6(src, dst, type, 0, rest, body), hops);
}

inline Bytes target(const Ip6Addr &a) { return Bytes(a.begin(), a.end()); }

// A prefix-information option.
inline Bytes prefix_option(const Ip6Addr &prefix, uint8_t len, uint8_t flags, uint32_t valid, uint32_t preferred) {
    Bytes o(32, 0);
    o[0] = 3;
    o[1] = 4;
    o[2] = len;
    o[3] = flags;
    net_peer::put32(&o[4], valid);
    net_peer::put32(&o[8], preferred);
    memcpy(&o[16], prefix.data(), 16);
    return o;
}

// A router advertisement from src with the given options after its source
// link-address option.
inline Bytes router_adv(const Ip6Addr &src, uint16_t lifetime, const Bytes &options, const Mac &mac) {
    Bytes body(8, 0);
    body.push_back(1);
    body.push_back(1);
    body.insert(body.end(), mac.begin(), mac.end());
    body.insert(body.end(), options.begin(), options.end());
    const Ip6Addr all = net_peer::ip6("ff02::1");
    return datagram(src, all, net_peer::kIcmp6, net_peer::icmp6(src, all, 134, 0, uint32_t(64) << 24 | lifetime, body),
                    255);
}

// A packet of the bytes (a chain when they do not fit one buffer).
inline netbuf *packet(const Bytes &d, netif *ifp) {
    constexpr size_t kPiece = 1900;
    netbuf *head = nullptr, *tail = nullptr;
    for (size_t at = 0; at < d.size() || head == nullptr; at += kPiece) {
        const size_t n = std::min(kPiece, d.size() - at);
        netbuf *b = head == nullptr ? pk_from_data(d.data(), uint32_t(n), 32) : pk_alloc(uint32_t(n), 1);
        if (b == nullptr) {
            pk_free(head);
            return nullptr;
        }
        if (head == nullptr) {
            head = b;
        } else {
            memcpy(b->data, d.data() + at, n);
            b->len = uint32_t(n);
            tail->next = b;
            b->prev = tail;
        }
        tail = b;
    }
    head->total_len = uint32_t(d.size());
    head->net = ifp;
    return head;
}

// Sends a datagram whose header the test wrote, as a raw socket does.
inline int send_whole(const Bytes &d, netif *ifp) {
    netbuf *p = packet(d, ifp);
    if (p == nullptr) return NET_ERR_NO_BUFFER;
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    const int rc = rawip6_send_header(p);
    net_resource_unlock(NET_LOCK_STACK);
    return rc;
}

// The IPv6 datagrams of what a link sent (Ethernet frames unwrapped).
inline std::vector<Bytes> datagrams(const std::vector<ipstack_test::Sent> &sent, bool ether) {
    std::vector<Bytes> out;
    for (const auto &s : sent) {
        if (!ether) {
            out.push_back(s.bytes);
            continue;
        }
        Mac d, src;
        uint16_t type = 0;
        Bytes payload;
        if (net_peer::parse_ether(s.bytes, &d, &src, &type, &payload) && type == net_peer::kEtherIp6)
            out.push_back(payload);
    }
    return out;
}

// ICMPv6 messages among datagrams: {type, whole datagram}.
struct Icmp {
    uint8_t type, code;
    uint32_t rest;
    net_peer::Ip6 h;
    Bytes body;   // after the 8-byte header
    bool checksum_ok;
};
inline std::vector<Icmp> icmps(const std::vector<Bytes> &ds) {
    std::vector<Icmp> out;
    for (const Bytes &d : ds) {
        net_peer::Ip6 h;
        Bytes p;
        if (!net_peer::parse_ipv6(d, &h, &p) || h.next != net_peer::kIcmp6 || p.size() < 8) continue;
        Icmp m{p[0], p[1], net_peer::get32(&p[4]), h, Bytes(p.begin() + 8, p.end()), false};
        m.checksum_ok = net_peer::checksum(p.data(), p.size(), net_peer::pseudo6(h.src, h.dst, 58, uint32_t(p.size()))) == 0;
        out.push_back(m);
    }
    return out;
}
inline std::vector<Icmp> icmps_of(const std::vector<Bytes> &ds, uint8_t type) {
    std::vector<Icmp> out;
    for (const Icmp &m : icmps(ds))
        if (m.type == type) out.push_back(m);
    return out;
}

}  // namespace ip6_test
