// What the IPv4 tests share: interfaces configured as a data call leaves
// them, datagrams sent through the stack's own output, and the frames a
// test link captured, parsed with the scripted peer.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "ip4.h"
#include "ipstack_pending_testing.h"
#include "ipstack_testing.h"
#include "net_peer.h"
#include "net_port.h"
#include "netif.h"

namespace ip4_test {

using namespace net_peer;
using ipstack_test::Link;

inline uint32_t n32(uint32_t host) { return __builtin_bswap32(host); }

// The tethered host on "ecm5" and the module's side of that link.
const Mac kHost = {0x02, 0, 0, 0, 0, 0x20};
const Mac kMe = {0x02, 0, 0, 0, 0, 0x05};
const Mac kAll = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A header from src to dst of a protocol (host-order addresses).
inline Ip4 header(uint8_t protocol, uint32_t src, uint32_t dst, uint16_t id = 0, uint16_t frag = 0) {
    Ip4 h;
    h.protocol = protocol;
    h.src = src;
    h.dst = dst;
    h.id = id;
    h.frag = frag;
    return h;
}

inline void configure(const char *name, uint32_t addr, uint32_t mask, uint32_t gw, uint32_t mtu = 1500) {
    netif_addr_info info{};
    info.family = NET_AF_INET;
    info.addr.v4 = n32(addr);
    info.gateway.v4 = gw != 0 ? n32(gw) : 0;
    info.subnet_mask = n32(mask);
    ASSERT_EQ(netif_config_addrs(name, &info, mtu), 0) << name;
}

inline ipstack_pending_counts counts() {
    ipstack_pending_counts c;
    ipstack_pending_get(&c);
    return c;
}

// Runs f with the stack's lock held, as the stack's own callers do.
template <typename F>
auto locked(F f) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    auto r = f();
    net_resource_unlock(NET_LOCK_STACK);
    return r;
}

// A packet of these bytes behind headroom, over buffers of at most piece
// bytes (the first holding the headroom too).
inline netbuf *chain_of(const Bytes &bytes, uint32_t headroom, uint32_t piece = 1800) {
    netbuf *head = nullptr, *tail = nullptr;
    size_t at = 0;
    do {
        const uint32_t front = head == nullptr ? headroom : 0;
        const size_t n = std::min<size_t>(piece, bytes.size() - at);
        netbuf *b = pk_alloc(uint32_t(front + n), 1);
        EXPECT_NE(b, nullptr);
        if (b == nullptr) {
            pk_free(head);
            return nullptr;
        }
        b->data = b->buf_start + front;
        memcpy(b->data, bytes.data() + at, n);
        b->len = uint32_t(n);
        at += n;
        if (head == nullptr) {
            head = b;
        } else {
            tail->next = b;
            b->prev = tail;
        }
        tail = b;
    } while (at < bytes.size());
    head->total_len = uint32_t(bytes.size());
    return head;
}

// A whole datagram (its header as the test wrote it) through the stack's
// output.
inline int send_raw(const Bytes &datagram, netif *via = nullptr) {
    netbuf *p = chain_of(datagram, 16);
    if (p == nullptr) return -21;
    p->net = via;
    return locked([&] { return ip_raw_write(p); });
}

// A transport message through ip_write: the stack makes the header
// (addresses in host order).
inline int send_proto(uint8_t proto, uint32_t src, uint32_t dst, const Bytes &message) {
    Bytes room(8);
    put32(room.data(), src);
    put32(room.data() + 4, dst);
    room.insert(room.end(), message.begin(), message.end());
    netbuf *p = chain_of(room, 28);
    if (p == nullptr) return -21;
    p->data += 8;
    p->len -= 8;
    p->total_len -= 8;
    return locked([&] { return ip_write(p, proto); });
}

// The IPv4 datagrams a link captured (an Ethernet link's frames unwrapped).
inline std::vector<Bytes> datagrams(const Link &link) {
    std::vector<Bytes> out;
    for (const ipstack_test::Sent &s : link.sent) {
        if (link.ifp()->mib.ifType == NETIF_TYPE_ETHER) {
            Mac d, sr;
            uint16_t type = 0;
            Bytes payload;
            if (parse_ether(s.bytes, &d, &sr, &type, &payload) && type == kEtherIp4) out.push_back(payload);
        } else {
            out.push_back(s.bytes);
        }
    }
    return out;
}

// The ARP messages an Ethernet link captured.
inline std::vector<Arp> arps(const Link &link) {
    std::vector<Arp> out;
    for (const ipstack_test::Sent &s : link.sent) {
        Mac d, sr;
        uint16_t type = 0;
        Bytes payload;
        Arp a;
        if (parse_ether(s.bytes, &d, &sr, &type, &payload) && type == kEtherArp && parse_arp(payload, &a))
            out.push_back(a);
    }
    return out;
}

// Parses an ICMP message out of a datagram: type, code and its body after
// the 4 bytes behind the checksum (checked).
struct Icmp {
    uint8_t type = 0xFF, code = 0xFF;
    uint32_t rest = 0;
    Bytes body;
    Ip4 ip;
};
inline bool parse_icmp(const Bytes &datagram, Icmp *out) {
    Bytes payload;
    if (!parse_ipv4(datagram, &out->ip, &payload) || out->ip.protocol != kIcmp || payload.size() < 8) return false;
    if (checksum(payload) != 0) return false;
    out->type = payload[0];
    out->code = payload[1];
    out->rest = get32(payload.data() + 4);
    out->body.assign(payload.begin() + 8, payload.end());
    return true;
}

// The datagram cut into fragments as a sender does: pieces of at most
// `each` payload bytes (a multiple of 8 but the last).
inline std::vector<Bytes> fragments(const Ip4 &h, const Bytes &payload, size_t each) {
    std::vector<Bytes> out;
    for (size_t at = 0; at < payload.size(); at += each) {
        const size_t n = std::min(each, payload.size() - at);
        Ip4 f = h;
        f.frag = uint16_t((h.frag & 0x4000) | (at / 8) | (at + n < payload.size() ? 0x2000 : 0));
        out.push_back(ipv4(f, Bytes(payload.begin() + long(at), payload.begin() + long(at + n))));
    }
    return out;
}

// A 3,000-byte datagram as it leaves a 1,500-byte link: 1,480, 1,480 and
// 20 data bytes at offsets 0, 185 and 370; their payloads joined.
inline Bytes expect_three_fragments(const std::vector<ipstack_test::Sent> &sent, uint16_t id) {
    EXPECT_EQ(sent.size(), 3u);
    const size_t sizes[] = {1480, 1480, 20};
    const uint16_t offsets[] = {0, 185, 370};
    Bytes joined;
    for (size_t i = 0; i < 3 && i < sent.size(); ++i) {
        Ip4 f;
        Bytes payload;
        EXPECT_TRUE(parse_ipv4(sent[i].bytes, &f, &payload));
        EXPECT_EQ(payload.size(), sizes[i]);
        EXPECT_EQ(f.frag & 0x1FFF, offsets[i]);
        EXPECT_EQ((f.frag & 0x2000) != 0, i < 2);
        EXPECT_EQ(f.id, id);
        joined.insert(joined.end(), payload.begin(), payload.end());
    }
    return joined;
}

inline uint64_t fnv(const Bytes &b, uint64_t h = 0xcbf29ce484222325ull) {
    for (uint8_t c : b) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

}  // namespace ip4_test
