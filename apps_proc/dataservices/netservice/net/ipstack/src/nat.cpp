// Network address translation between the tethered host's network and a
// data interface, with FTP address-text rewriting and fragment holding.
// Translated datagrams are handed back to IPv4 input, which forwards them
// (TTL, MTU and fragmentation as for any forwarded datagram).
#include "nat.h"

#include <stdio.h>
#include <string.h>

#include "ip4_internal.h"
#include "net_text.h"

using namespace ip4_internal;

namespace {

constexpr uint32_t kBuckets = 16;
constexpr uint8_t kIcmp = 1, kTcp = 6, kUdp = 17;
constexpr uint16_t kFtpPort = 21;
constexpr uint8_t kFtpPassiveAwaited = 0x1;
constexpr uint8_t kSyn = 0x02, kFin = 0x01, kAck = 0x10;

struct Entry {
    Entry *next_all;
    Entry *next_bucket;
    uint32_t remote, inside;     // network order
    uint16_t orig_port;          // host order
    uint16_t mapped;             // host order
    uint32_t seq_seen, ack_seen;
    uint32_t packets[2], bytes[2];   // [0] outbound, [1] inbound
    // FTP rewriting: the stream after rewrite_seq is shifted by delta,
    // the segment at rewrite_seq (and before it) by prev_delta
    int32_t delta, prev_delta;
    uint32_t rewrite_seq;
    uint16_t rewrite_port;       // the data port the last rewrite announced
    uint8_t rewrote;
    uint8_t state, ftp_flags, kind, protocol;
    uint32_t last_used;          // NAT clock
};

struct Holder {
    Holder *next;
    uint32_t src, dst;           // as received, network order
    uint16_t id;
    uint8_t protocol;
    uint8_t outbound;
    uint8_t decided;             // the first fragment came: entry (or pass) known
    Entry *entry;                // null once decided: pass unchanged
    uint32_t expected, received; // payload bytes; expected 0 until the last fragment
    uint32_t age;
    netbuf *held;                // linked through qlink
    uint32_t held_bytes;
};

struct State {
    bool enabled = false;
    netif *wan = nullptr, *lan = nullptr;
    uint32_t wan_addr = 0, wan_mask = 0, lan_addr = 0, lan_mask = 0;   // network order
    uint16_t next_port = NAT_FIRST_PORT;
    uint32_t clock = 0;
    uint32_t entries = 0, holders = 0, held_total = 0;
    Entry *all = nullptr;
    Entry *bucket[kBuckets] = {};
    Holder *hold = nullptr;
    nat_stats stats{};
};
State g;

// ---- checksums ----------------------------------------------------------------
uint32_t sum_bytes(const uint8_t *p, uint32_t n, uint32_t acc) {
    for (uint32_t i = 0; i + 1 < n; i += 2) acc += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) acc += uint32_t(p[n - 1]) << 8;
    return acc;
}
uint16_t fold(uint32_t s) {
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return uint16_t(s);
}
// A stored checksum adjusted for one 16-bit word of its data changing.
void adjust16(uint8_t *field, uint16_t old_word, uint16_t new_word) {
    const uint32_t s = uint32_t(uint16_t(~rd16(field))) + uint16_t(~old_word) + new_word;
    wr16(field, uint16_t(~fold(s)));
}
// ... for a network-order address changing.
void adjust32(uint8_t *field, uint32_t old_n, uint32_t new_n) {
    uint8_t o[4], w[4];
    memcpy(o, &old_n, 4);
    memcpy(w, &new_n, 4);
    adjust16(field, rd16(o), rd16(w));
    adjust16(field, rd16(o + 2), rd16(w + 2));
}
void adjust32h(uint8_t *field, uint32_t old_h, uint32_t new_h) {
    adjust16(field, uint16_t(old_h >> 16), uint16_t(new_h >> 16));
    adjust16(field, uint16_t(old_h), uint16_t(new_h));
}
// The UDP checksum field's adjustment: 0 means "none" and stays 0.
void adjust_udp(uint8_t *field, uint32_t old_n, uint32_t new_n, uint16_t old_port, uint16_t new_port,
                bool port_here) {
    if (rd16(field) == 0) return;
    adjust32(field, old_n, new_n);
    if (port_here) adjust16(field, old_port, new_port);
    if (rd16(field) == 0) wr16(field, 0xFFFF);
}
uint32_t rd32h(const uint8_t *p) { return uint32_t(rd16(p)) << 16 | rd16(p + 2); }
void wr32h(uint8_t *p, uint32_t v) {
    wr16(p, uint16_t(v >> 16));
    wr16(p + 2, uint16_t(v));
}

// ---- entries -------------------------------------------------------------------
uint32_t bucket_of(uint16_t port) { return (port + port / 256u) % kBuckets; }

Entry *find_mapped(uint8_t proto, uint16_t mapped, bool pending) {
    for (Entry *e = g.bucket[bucket_of(mapped)]; e != nullptr; e = e->next_bucket)
        if (e->protocol == proto && e->mapped == mapped && (e->kind == NAT_KIND_FTP_DATA) == pending) return e;
    return nullptr;
}

Entry *find_outbound(uint8_t proto, uint32_t inside, uint16_t port, uint32_t remote) {
    for (Entry *e = g.all; e != nullptr; e = e->next_all)
        if (e->protocol == proto && e->inside == inside && e->orig_port == port && e->remote == remote &&
            e->kind != NAT_KIND_FTP_DATA)
            return e;
    return nullptr;
}

bool port_in_use(uint16_t port) {
    for (Entry *e = g.bucket[bucket_of(port)]; e != nullptr; e = e->next_bucket)
        if (e->mapped == port) return true;
    return false;
}

uint16_t new_port() {
    // every value of the range at most once: a full range answers 0
    for (uint32_t tries = 0; tries <= 0xFFFFu - NAT_FIRST_PORT; ++tries) {
        const uint16_t p = g.next_port;
        g.next_port = g.next_port == 0xFFFF ? uint16_t(NAT_FIRST_PORT) : uint16_t(g.next_port + 1);
        if (!port_in_use(p)) return p;
    }
    return 0;
}

void count_by_protocol(uint8_t proto, uint32_t *icmp, uint32_t *tcp, uint32_t *udp) {
    ++*(proto == kIcmp ? icmp : proto == kTcp ? tcp : udp);
}

Entry *make_entry(uint8_t proto, uint32_t inside, uint16_t port, uint32_t remote, uint8_t kind) {
    if (g.entries >= NAT_ENTRY_LIMIT) {
        ++g.stats.drop_table_full;
        return nullptr;
    }
    const uint16_t mapped = proto == kIcmp ? port : new_port();
    if (proto != kIcmp && mapped == 0) {
        ++g.stats.drop_table_full;
        return nullptr;
    }
    auto *e = static_cast<Entry *>(net_zalloc(sizeof(Entry)));
    if (e == nullptr) {
        ++g.stats.drop_no_memory;
        return nullptr;
    }
    e->protocol = proto;
    e->inside = inside;
    e->orig_port = port;
    e->remote = remote;
    e->mapped = mapped;
    e->kind = kind;
    e->last_used = g.clock;
    e->next_all = g.all;
    g.all = e;
    Entry **b = &g.bucket[bucket_of(mapped)];
    e->next_bucket = *b;
    *b = e;
    ++g.entries;
    count_by_protocol(proto, &g.stats.made_icmp, &g.stats.made_tcp, &g.stats.made_udp);
    // the ageing pass sleeps while nothing needs it
    osport_task_wake(ip_event_arpnat());
    return e;
}

void free_holder(Holder *h, uint32_t *counter) {
    for (netbuf *p = h->held; p != nullptr;) {
        netbuf *next = p->qlink;
        p->qlink = nullptr;
        if (counter != nullptr) ++*counter;
        pk_free(p);
        p = next;
    }
    g.held_total -= h->held_bytes;
    --g.holders;
    net_free(h);
}

void remove_entry(Entry *e) {
    for (Holder **pp = &g.hold; *pp != nullptr;) {
        Holder *h = *pp;
        if (h->entry == e) {
            *pp = h->next;
            free_holder(h, &g.stats.frags_expired);
        } else {
            pp = &h->next;
        }
    }
    for (Entry **pp = &g.all; *pp != nullptr; pp = &(*pp)->next_all)
        if (*pp == e) {
            *pp = e->next_all;
            break;
        }
    for (Entry **pp = &g.bucket[bucket_of(e->mapped)]; *pp != nullptr; pp = &(*pp)->next_bucket)
        if (*pp == e) {
            *pp = e->next_bucket;
            break;
        }
    --g.entries;
    count_by_protocol(e->protocol, &g.stats.removed_icmp, &g.stats.removed_tcp, &g.stats.removed_udp);
    net_free(e);
}

uint32_t idle_limit(const Entry *e) {
    if (e->protocol == kIcmp) return NAT_ICMP_TIMEOUT;
    if (e->protocol == kUdp) return NAT_UDP_TIMEOUT;
    switch (e->state) {
    case 2: case 3: case 4:
        return NAT_TCP_TIMEOUT;
    case 1: case 5: case 6:
        return NAT_TCP_TIMEOUT / 4;
    case 0: case 7: case 8: case 9: case 10:
        return NAT_TCP_TIMEOUT / 32;
    default:
        return 0;
    }
}

void tcp_track(Entry *e, uint8_t flags, bool outbound) {
    if (flags & kSyn) {
        e->state = outbound ? 2 : 3;
    } else if (flags & kFin) {
        if (outbound)
            e->state = e->state > 5 ? 6 : 7;
        else
            e->state = e->state > 4 ? 7 : 5;
    } else if ((flags & kAck) && e->state < 4) {
        e->state = 4;
    }
}

void touch(Entry *e, uint32_t len, int dir) {
    e->last_used = g.clock;
    ++e->packets[dir];
    e->bytes[dir] += len;
}

// ---- classification --------------------------------------------------------------
bool on_lan(uint32_t a) { return (a & g.lan_mask) == (g.lan_addr & g.lan_mask); }
// The directed broadcast of a network (interface broadcasts are asked of
// the interfaces themselves).
bool net_broadcast(uint32_t a, uint32_t addr, uint32_t mask) {
    return mask != 0 && (a & mask) == (addr & mask) && (a & ~mask) == ~mask;
}

enum class Way { Pass, Outbound, Inbound, Drop };

Way classify(const netbuf *pkt) {
    const uint8_t *ip = pkt->data;
    const uint32_t src = rd32n(ip + 12), dst = rd32n(ip + 16);
    const uint8_t proto = ip[9];
    if ((ip[0] >> 4) != 4 || src == 0 || src == kBroadcast || src == g.wan_addr || src == g.lan_addr)
        return Way::Pass;
    if (dst == 0 || dst == kBroadcast || net_broadcast(dst, g.lan_addr, g.lan_mask) ||
        net_broadcast(dst, g.wan_addr, g.wan_mask) || if_broadcast(g.lan, dst) || if_broadcast(g.wan, dst) ||
        is_multicast(dst))
        return Way::Pass;
    if (proto != kIcmp && proto != kTcp && proto != kUdp) return Way::Pass;
    const bool s_lan = on_lan(src), d_lan = on_lan(dst);
    if (s_lan && d_lan) return Way::Pass;
    if (s_lan) {
        // the LAN's addresses come only from the LAN's own interface; and
        // what is for this host itself is not translated
        if (pkt->net != g.lan) return Way::Drop;
        return is_local_addr(dst) ? Way::Pass : Way::Outbound;
    }
    if (d_lan) return Way::Drop;
    // only what is addressed to the WAN address can be mapped back
    return dst == g.wan_addr ? Way::Inbound : Way::Pass;
}

bool icmp_error(uint8_t type) { return type == 3 || type == 4 || type == 5 || type == 11 || type == 12; }

// The transport header (and for FTP control segments and ICMP errors the
// whole message) in the first buffer; false when the datagram is too short
// or no buffer could be had.
bool make_reachable(netbuf **pp) {
    netbuf *pkt = *pp;
    const uint8_t *ip = pkt->data;
    const uint32_t ihl = uint32_t(ip[0] & 0x0F) * 4, total = rd16(ip + 2);
    if ((rd16(ip + 6) & kOffsetMask) != 0) return true;   // no transport header here
    uint32_t need = 0;
    auto pull = [&](uint32_t n) {
        if (n > total) return false;
        if (pkt->len >= n) return true;
        ++g.stats.pullups;
        if (pkt_chain_pullup(pp, int32_t(n), PKT_META_TIMESTAMP | PKT_META_NET | PKT_META_FHOST | PKT_META_TYPE) !=
            0)
            return false;
        pkt = *pp;
        ip = pkt->data;
        return true;
    };
    switch (ip[9]) {
    case kIcmp:
        if (!pull(ihl + 8)) return false;
        if (!icmp_error(ip[ihl])) return true;
        // an error message is rewritten whole: the quoted header and its checksum
        if (!pull(ihl + 8 + 20)) return false;
        need = ihl + 8 + uint32_t(ip[ihl + 8] & 0x0F) * 4 + 8;
        if ((ip[ihl + 8] & 0x0F) < 5 || need > total) return false;
        return pull(total);
    case kTcp: {
        if (!pull(ihl + 20)) return false;
        const uint32_t doff = uint32_t(ip[ihl + 12] >> 4) * 4;
        if (doff < 20 || !pull(ihl + doff)) return false;
        if ((rd16(ip + 6) & kMF) == 0 && (rd16(ip + ihl) == kFtpPort || rd16(ip + ihl + 2) == kFtpPort))
            return pull(total);
        return true;
    }
    default:
        return pull(ihl + 8);
    }
}

// ---- FTP address texts ------------------------------------------------------------
// Six comma-separated numbers of 0..255 from at: their end, or 0.
uint32_t six_numbers(const uint8_t *p, uint32_t at, uint32_t end, uint32_t v[6]) {
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (at >= end || p[at] != ',') return 0;
            ++at;
        }
        uint32_t n = 0, digits = 0;
        while (at < end && p[at] >= '0' && p[at] <= '9' && digits < 4) {
            n = n * 10 + uint32_t(p[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 3 || n > 255) return 0;
        v[i] = n;
    }
    return at;
}

bool starts_with(const uint8_t *p, uint32_t n, const char *word) {
    const uint32_t w = uint32_t(strlen(word));
    if (n < w) return false;
    for (uint32_t i = 0; i < w; ++i)
        if ((p[i] | 0x20) != (word[i] | 0x20)) return false;
    return true;
}

// Rewrites an outbound FTP control segment's address text (a PORT command,
// or the reply to a PASV command when the server is inside) to the WAN
// address and a new mapped port, announcing that port with a pending data
// entry. The segment is whole in the first buffer. The change of length,
// in bytes (the caller fixes lengths and checksums), through *diff.
bool ftp_rewrite(netbuf **pp, Entry *ctl, uint32_t ihl, uint32_t doff, int32_t *diff) {
    netbuf *pkt = *pp;
    uint8_t *ip = pkt->data;
    const uint32_t total = rd16(ip + 2);
    const uint32_t pay = ihl + doff;
    if (pay >= total) return false;
    const uint8_t *text = ip + pay;
    const uint32_t n = total - pay;
    uint32_t start;
    if (rd16(ip + ihl + 2) == kFtpPort && starts_with(text, n, "PORT ")) {
        start = 5;
    } else if (rd16(ip + ihl) == kFtpPort && (ctl->ftp_flags & kFtpPassiveAwaited) && text[0] == '2') {
        ctl->ftp_flags &= uint8_t(~kFtpPassiveAwaited);
        start = 1;
        while (start < n && !(text[start] >= '0' && text[start] <= '9' && text[start - 1] == '(')) ++start;
        if (start >= n) return false;
    } else {
        return false;
    }
    uint32_t v[6];
    const uint32_t end = six_numbers(text, start, n, v);
    if (end == 0) return false;
    uint8_t named[4] = {uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]), uint8_t(v[3])};
    uint32_t named_n;
    memcpy(&named_n, named, 4);
    // a text may announce only the connection's own host: anything else
    // would open the way into the LAN (or anywhere) for whoever is outside
    if (named_n != ctl->inside) {
        ++g.stats.ftp_refused;
        return false;
    }
    // the longest text grows the datagram by 12 bytes
    if (total + 12 > 0xFFFF) return false;
    const uint16_t data_port = uint16_t(v[4] << 8 | v[5]);
    const uint32_t seq = rd32h(ip + ihl + 4);
    uint16_t mapped = 0;
    Entry *data = nullptr;
    if (ctl->rewrote && seq == ctl->rewrite_seq) {
        // a resend of the rewritten segment: the same port, the same shift
        mapped = ctl->rewrite_port;
    } else {
        data = make_entry(kTcp, ctl->inside, data_port, ctl->remote, NAT_KIND_FTP_DATA);
        if (data == nullptr) return false;
        mapped = data->mapped;
    }
    uint8_t w[4];
    memcpy(w, &g.wan_addr, 4);
    char repl[32];
    const int len = snprintf(repl, sizeof repl, "%u,%u,%u,%u,%u,%u", w[0], w[1], w[2], w[3], unsigned(mapped >> 8),
                             unsigned(mapped & 0xFF));
    const int32_t d = len - int32_t(end - start);
    if (d > 0 && uint32_t(pkt->buf_start + pkt->buf_size - (pkt->data + pkt->len)) < uint32_t(d)) {
        // no room behind the data: a larger buffer
        const uint32_t room = uint32_t(if_max_lnh());
        netbuf *bigger = pk_alloc(room + pkt->len + uint32_t(d), 1);
        if (bigger == nullptr) {
            if (data != nullptr) remove_entry(data);
            return false;
        }
        bigger->data = bigger->buf_start + room;
        memcpy(bigger->data, pkt->data, pkt->len);
        bigger->len = bigger->total_len = pkt->len;
        bigger->net = pkt->net;
        bigger->type = pkt->type;
        bigger->timestamp = pkt->timestamp;
        bigger->fhost = pkt->fhost;
        pk_free(pkt);
        *pp = pkt = bigger;
        ip = pkt->data;
    }
    uint8_t *t = ip + pay;
    memmove(t + start + len, t + end, n - end);
    memcpy(t + start, repl, uint32_t(len));
    pkt->len = uint32_t(int32_t(pkt->len) + d);
    pkt->total_len = uint32_t(int32_t(pkt->total_len) + d);
    wr16(ip + 2, uint16_t(int32_t(total) + d));
    if (!(ctl->rewrote && seq == ctl->rewrite_seq)) {
        ctl->prev_delta = ctl->delta;
        ctl->delta += d;
        ctl->rewrite_seq = seq;
        ctl->rewrite_port = mapped;
        ctl->rewrote = 1;
    }
    ++g.stats.ftp_rewrites;
    *diff = d;
    return true;
}

// The TCP checksum of a segment whole in the first buffer.
void tcp_checksum_whole(uint8_t *ip, uint32_t ihl) {
    const uint32_t len = rd16(ip + 2) - ihl;
    uint8_t *tcp = ip + ihl;
    tcp[16] = tcp[17] = 0;
    uint32_t s = sum_bytes(ip + 12, 8, 0) + kTcp + len;
    s = sum_bytes(tcp, len, s);
    wr16(tcp + 16, uint16_t(~fold(s)));
}

// ---- translation ----------------------------------------------------------------
// Rewrites an address of the IPv4 header (at 12: source, 16: destination)
// with the header checksum; the transport checksum is the caller's.
void set_addr(uint8_t *ip, uint32_t off, uint32_t addr) {
    wr32n(ip + off, addr);
    ip4_set_checksum(ip, uint32_t(ip[0] & 0x0F) * 4);
}

bool first_fragment_or_whole(const uint8_t *ip) { return (rd16(ip + 6) & kOffsetMask) == 0; }

// The quoted datagram of an ICMP error, rewritten: at (12 or 16) the
// address, at port_off (0 or 2) its port or, for a quoted ICMP message,
// its identifier. The ICMP checksum is made again by the caller.
void rewrite_quote(uint8_t *q, uint32_t qlen, uint32_t addr_off, uint32_t addr, uint32_t port_off, uint16_t port) {
    const uint32_t qihl = uint32_t(q[0] & 0x0F) * 4;
    const uint32_t old_addr = rd32n(q + addr_off);
    wr32n(q + addr_off, addr);
    ip4_set_checksum(q, qihl);
    uint8_t *t = q + qihl;
    const uint8_t qp = q[9];
    if (qp == kIcmp) {
        // the quoted message's checksum covers its identifier, no address
        const uint16_t old_id = rd16(t + 4);
        wr16(t + 4, port);
        adjust16(t + 2, old_id, port);
        return;
    }
    const uint16_t old_port = rd16(t + port_off);
    wr16(t + port_off, port);
    // the quoted transport checksum, where the quote reaches it
    if (qp == kUdp && qlen >= qihl + 8)
        adjust_udp(t + 6, old_addr, addr, old_port, port, true);
    else if (qp == kTcp && qlen >= qihl + 18) {
        adjust32(t + 16, old_addr, addr);
        adjust16(t + 16, old_port, port);
    }
}

void icmp_checksum_whole(uint8_t *ip, uint32_t ihl) {
    const uint32_t len = rd16(ip + 2) - ihl;
    uint8_t *m = ip + ihl;
    m[2] = m[3] = 0;
    wr16(m + 2, uint16_t(~fold(sum_bytes(m, len, 0))));
}

// A quoted datagram sound enough to be rewritten: its header and the
// first 8 bytes of its payload inside the message.
uint8_t *quote_of(uint8_t *ip, uint32_t ihl, uint32_t *qlen) {
    const uint32_t total = rd16(ip + 2);
    if (total < ihl + 8 + 20) return nullptr;
    uint8_t *q = ip + ihl + 8;
    const uint32_t qihl = uint32_t(q[0] & 0x0F) * 4;
    *qlen = total - ihl - 8;
    if ((q[0] >> 4) != 4 || qihl < 20 || qihl + 8 > *qlen) return nullptr;
    return q;
}

enum class Done { Translated, Pass, Drop };

Done outbound(netbuf **pp, Entry **used) {
    netbuf *pkt = *pp;
    uint8_t *ip = pkt->data;
    const uint32_t ihl = uint32_t(ip[0] & 0x0F) * 4, total = rd16(ip + 2);
    const uint32_t src = rd32n(ip + 12), dst = rd32n(ip + 16);
    const uint8_t proto = ip[9];
    // a last hop: forwarding answers it from the LAN side, untranslated
    if (ip[8] < 2) return Done::Pass;
    uint32_t nh = 0;
    netif *out = ip_route_for(dst, &nh);
    if (out == nullptr) {
        ++g.stats.drop_no_route;
        return Done::Drop;
    }
    if (int32_t(total) > out->mtu - out->lnh && (rd16(ip + 6) & kDF) != 0) {
        icmp_unreach_send(4, src, out->n_ipaddr, pkt, 1, out);
        ++g.stats.drop_too_big;
        return Done::Drop;
    }
    Entry *e = nullptr;
    uint8_t *t = ip + ihl;
    if (proto == kIcmp && icmp_error(t[0])) {
        // an error about a datagram that came in translated: its quote
        // names the inside host, which must not leave the LAN
        uint32_t qlen = 0;
        uint8_t *q = (rd16(ip + 6) & kMF) == 0 ? quote_of(ip, ihl, &qlen) : nullptr;
        if (q == nullptr) {
            ++g.stats.drop_malformed;
            return Done::Drop;
        }
        const uint8_t *qt = q + uint32_t(q[0] & 0x0F) * 4;
        const uint16_t qport = q[9] == kIcmp ? rd16(qt + 4) : rd16(qt + 2);
        e = find_outbound(q[9], rd32n(q + 16), qport, rd32n(q + 12));
        if (e == nullptr || rd32n(q + 16) != src) {
            ++g.stats.drop_malformed;
            return Done::Drop;
        }
        rewrite_quote(q, qlen, 16, g.wan_addr, q[9] == kIcmp ? 4 : 2, e->mapped);
        set_addr(ip, 12, g.wan_addr);
        icmp_checksum_whole(ip, ihl);
    } else if (proto == kIcmp) {
        const uint16_t id = first_fragment_or_whole(ip) ? rd16(t + 4) : 0;
        e = find_outbound(kIcmp, src, id, dst);
        if (e == nullptr) e = make_entry(kIcmp, src, id, dst, NAT_KIND_OUTBOUND);
        if (e == nullptr) return Done::Drop;
        set_addr(ip, 12, g.wan_addr);
    } else {
        const uint16_t sport = rd16(t);
        e = find_outbound(proto, src, sport, dst);
        if (e == nullptr) e = make_entry(proto, src, sport, dst, NAT_KIND_OUTBOUND);
        if (e == nullptr) return Done::Drop;
        if (proto == kUdp) {
            adjust_udp(t + 6, src, g.wan_addr, sport, e->mapped, true);
            wr16(t, e->mapped);
        } else {
            const uint32_t doff = uint32_t(t[12] >> 4) * 4;
            int32_t diff = 0;
            const bool ftp = (rd16(t + 2) == kFtpPort || sport == kFtpPort) && (rd16(ip + 6) & kMF) == 0 &&
                             ftp_rewrite(pp, e, ihl, doff, &diff);
            if (ftp) {
                pkt = *pp;
                ip = pkt->data;
                t = ip + ihl;
            }
            const uint32_t seq = rd32h(t + 4);
            int32_t shift = e->delta;
            if (e->rewrote && int32_t(seq - e->rewrite_seq) <= 0) shift = e->prev_delta;
            e->seq_seen = seq;
            tcp_track(e, t[13], true);
            if (ftp) {
                wr32h(t + 4, seq + uint32_t(shift));
                wr16(t, e->mapped);
                wr32n(ip + 12, g.wan_addr);
                tcp_checksum_whole(ip, ihl);
            } else {
                adjust32h(t + 16, seq, seq + uint32_t(shift));
                wr32h(t + 4, seq + uint32_t(shift));
                adjust32(t + 16, src, g.wan_addr);
                adjust16(t + 16, sport, e->mapped);
                wr16(t, e->mapped);
            }
        }
        set_addr(ip, 12, g.wan_addr);
    }
    touch(e, rd16(ip + 2), 0);
    ++g.stats.out_translated;
    g.stats.out_bytes += rd16(ip + 2);
    *used = e;
    return Done::Translated;
}

Done inbound(netbuf **pp, Entry **used) {
    netbuf *pkt = *pp;
    uint8_t *ip = pkt->data;
    const uint32_t ihl = uint32_t(ip[0] & 0x0F) * 4;
    const uint32_t src = rd32n(ip + 12);
    const uint8_t proto = ip[9];
    uint8_t *t = ip + ihl;
    Entry *e = nullptr;
    if (proto == kIcmp && icmp_error(t[0])) {
        uint32_t qlen = 0;
        uint8_t *q = (rd16(ip + 6) & kMF) == 0 ? quote_of(ip, ihl, &qlen) : nullptr;
        if (q == nullptr) return Done::Pass;   // for this host's ICMP to judge
        const uint8_t *qt = q + uint32_t(q[0] & 0x0F) * 4;
        const uint16_t qport = q[9] == kIcmp ? rd16(qt + 4) : rd16(qt);
        if (rd32n(q + 12) != g.wan_addr || (e = find_mapped(q[9], qport, false)) == nullptr ||
            (q[9] == kIcmp && e->remote != rd32n(q + 16)))
            return Done::Pass;
        rewrite_quote(q, qlen, 12, e->inside, q[9] == kIcmp ? 4 : 0, e->orig_port);
        set_addr(ip, 16, e->inside);
        icmp_checksum_whole(ip, ihl);
    } else if (proto == kIcmp) {
        // only replies answer an inside host's query: a request to the WAN
        // address is this host's to answer
        const uint8_t type = t[0];
        if (!first_fragment_or_whole(ip) || (type != 0 && type != 14 && type != 16 && type != 18)) return Done::Pass;
        e = find_mapped(kIcmp, rd16(t + 4), false);
        if (e == nullptr || e->remote != src) return Done::Pass;
        set_addr(ip, 16, e->inside);
    } else {
        const uint16_t dport = rd16(t + 2);
        e = find_mapped(proto, dport, false);
        if (e == nullptr && proto == kTcp && (t[13] & (kSyn | kAck)) == kSyn) {
            // the server opening an announced FTP data connection
            Entry *p = find_mapped(kTcp, dport, true);
            if (p != nullptr && p->remote == src) {
                p->kind = NAT_KIND_OUTBOUND;
                e = p;
            }
        }
        if (e == nullptr) return Done::Pass;
        const uint32_t old_dst = rd32n(ip + 16);
        if (proto == kUdp) {
            adjust_udp(t + 6, old_dst, e->inside, dport, e->orig_port, true);
        } else {
            const uint32_t ack = rd32h(t + 8);
            int32_t shift = e->delta;
            if (e->rewrote && int32_t(ack - (e->rewrite_seq + uint32_t(e->prev_delta))) <= 0) shift = e->prev_delta;
            if ((t[13] & kAck) && shift != 0) {
                adjust32h(t + 16, ack, ack - uint32_t(shift));
                wr32h(t + 8, ack - uint32_t(shift));
            }
            e->ack_seen = rd32h(t + 8);
            tcp_track(e, t[13], false);
            // a PASV command to a server inside: its reply is rewritten
            const uint32_t doff = uint32_t(t[12] >> 4) * 4, total = rd16(ip + 2);
            if (e->orig_port == kFtpPort && ihl + doff < total && pkt->len >= total &&
                starts_with(ip + ihl + doff, total - ihl - doff, "PASV"))
                e->ftp_flags |= kFtpPassiveAwaited;
            adjust32(t + 16, old_dst, e->inside);
            adjust16(t + 16, dport, e->orig_port);
        }
        wr16(t + 2, e->orig_port);
        set_addr(ip, 16, e->inside);
    }
    touch(e, rd16(ip + 2), 1);
    ++g.stats.in_translated;
    g.stats.in_bytes += rd16(ip + 2);
    *used = e;
    return Done::Translated;
}

// ---- fragments ----------------------------------------------------------------------
Holder *find_holder(uint32_t src, uint32_t dst, uint16_t id, uint8_t proto) {
    for (Holder *h = g.hold; h != nullptr; h = h->next)
        if (h->src == src && h->dst == dst && h->id == id && h->protocol == proto) return h;
    return nullptr;
}

Holder *make_holder(const uint8_t *ip, bool out) {
    if (g.holders >= NAT_HOLDER_LIMIT) {
        ++g.stats.drop_frag_budget;
        return nullptr;
    }
    auto *h = static_cast<Holder *>(net_zalloc(sizeof(Holder)));
    if (h == nullptr) {
        ++g.stats.drop_no_memory;
        return nullptr;
    }
    h->src = rd32n(ip + 12);
    h->dst = rd32n(ip + 16);
    h->id = rd16(ip + 4);
    h->protocol = ip[9];
    h->outbound = out ? 1 : 0;
    h->next = g.hold;
    g.hold = h;
    ++g.holders;
    return h;
}

void unlink_holder(Holder *h) {
    for (Holder **pp = &g.hold; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == h) {
            *pp = h->next;
            return;
        }
}

// A fragment's share of its datagram: payload counted, the end known from
// the last one; a holder whose datagram has all passed goes.
void account(Holder *h, const uint8_t *ip) {
    const uint32_t ihl = uint32_t(ip[0] & 0x0F) * 4, total = rd16(ip + 2);
    const uint16_t field = rd16(ip + 6);
    h->received += total - ihl;
    if ((field & kMF) == 0) h->expected = uint32_t(field & kOffsetMask) * 8 + total - ihl;
}
bool complete(const Holder *h) { return h->expected != 0 && h->received >= h->expected && h->held == nullptr; }

// A fragment after the first, rewritten as its holder's entry says.
void translate_fragment(netbuf *pkt, const Holder *h) {
    if (h->entry == nullptr) return;
    set_addr(pkt->data, h->outbound ? 12 : 16, h->outbound ? g.wan_addr : h->entry->inside);
    touch(h->entry, rd16(pkt->data + 2), h->outbound ? 0 : 1);
}

netbuf *later_fragment(netbuf *pkt, bool out) {
    const uint8_t *ip = pkt->data;
    Holder *h = find_holder(rd32n(ip + 12), rd32n(ip + 16), rd16(ip + 4), ip[9]);
    if (h == nullptr) h = make_holder(ip, out);
    if (h == nullptr) {
        pk_free(pkt);
        return nullptr;
    }
    if (h->decided) {
        account(h, ip);
        translate_fragment(pkt, h);
        ++g.stats.frags_released;
        if (complete(h)) {
            unlink_holder(h);
            free_holder(h, nullptr);
        }
        return pkt;
    }
    const uint32_t len = pkt->total_len;
    if (g.held_total + len > NAT_FRAG_BUDGET) {
        ++g.stats.drop_frag_budget;
        pk_free(pkt);
        return nullptr;
    }
    pkt->qlink = nullptr;
    netbuf **tail = &h->held;
    while (*tail != nullptr) tail = &(*tail)->qlink;
    *tail = pkt;
    h->held_bytes += len;
    g.held_total += len;
    ++g.stats.frags_held;
    return nullptr;
}

// The first fragment's translation is known: it and the held ones go.
netbuf *first_fragment(netbuf *pkt, const uint8_t orig[20], Entry *e, bool out) {
    Holder *h = find_holder(rd32n(orig + 12), rd32n(orig + 16), rd16(orig + 4), orig[9]);
    if (h == nullptr) h = make_holder(orig, out);
    if (h == nullptr) return pkt;   // its later fragments find no translation: held, then dropped
    if (h->decided) return pkt;     // a resend of the first
    h->decided = 1;
    h->entry = e;
    account(h, pkt->data);
    netbuf *list = pkt, *last = pkt;
    for (netbuf *f = h->held; f != nullptr;) {
        netbuf *next = f->qlink;
        f->qlink = nullptr;
        account(h, f->data);
        translate_fragment(f, h);
        ++g.stats.frags_released;
        last->qlink = f;
        last = f;
        f = next;
    }
    h->held = nullptr;
    g.held_total -= h->held_bytes;
    h->held_bytes = 0;
    if (complete(h)) {
        unlink_holder(h);
        free_holder(h, nullptr);
    }
    return list;
}

}  // namespace

// ---- the interface ------------------------------------------------------------------------
extern "C" int nat_enable(int on, int wan_slot, int lan_slot) {
    if (!on) {
        g.enabled = false;
        return 0;
    }
    netif *wan = if_by_index(wan_slot), *lan = if_by_index(lan_slot);
    if (wan == nullptr || lan == nullptr || wan == lan || wan->n_ipaddr == 0 || lan->n_ipaddr == 0)
        return NET_ERR_NOBODY;
    g.wan = wan;
    g.lan = lan;
    g.wan_addr = wan->n_ipaddr;
    g.wan_mask = wan->snmask;
    g.lan_addr = lan->n_ipaddr;
    g.lan_mask = lan->snmask;
    g.enabled = true;
    return 0;
}

extern "C" void nat_reset(void) {
    while (g.hold != nullptr) {
        Holder *h = g.hold;
        g.hold = h->next;
        free_holder(h, nullptr);
    }
    for (Entry *e = g.all; e != nullptr;) {
        Entry *next = e->next_all;
        net_free(e);
        e = next;
    }
    g = State{};
}

extern "C" int nat_busy(void) { return g.entries != 0 ? -1 : 0; }

extern "C" uint16_t nat_new_port(void) { return new_port(); }

extern "C" uint32_t nat_entries(nat_entry_info *out, uint32_t max) {
    uint32_t i = 0;
    for (const Entry *e = g.all; e != nullptr && out != nullptr && i < max; e = e->next_all, ++i) {
        nat_entry_info &o = out[i];
        o.remote = e->remote;
        o.inside = e->inside;
        o.orig_port = e->orig_port;
        o.mapped_port = e->mapped;
        o.protocol = e->protocol;
        o.state = e->state;
        o.kind = e->kind;
        o.idle = g.clock - e->last_used;
        o.seq_delta = e->delta;
    }
    return g.entries;
}

extern "C" void nat_stats_get(nat_stats *out) {
    if (out != nullptr) *out = g.stats;
}

extern "C" int nat_age(void) {
    if (net_resource_lock(NET_LOCK_STACK, NET_TRY_ONCE) != 0) return 1;
    ++g.clock;
    for (Holder **pp = &g.hold; *pp != nullptr;) {
        Holder *h = *pp;
        if (++h->age >= NAT_HOLD_SECONDS) {
            *pp = h->next;
            free_holder(h, &g.stats.frags_expired);
        } else {
            pp = &h->next;
        }
    }
    for (Entry *e = g.all; e != nullptr;) {
        Entry *next = e->next_all;
        if (g.clock - e->last_used > idle_limit(e)) remove_entry(e);
        e = next;
    }
    const int busy = g.entries != 0 || g.hold != nullptr;
    net_resource_unlock(NET_LOCK_STACK);
    return busy;
}

extern "C" netbuf *nat_input(netbuf *pkt) {
    if (!g.enabled || pkt == nullptr || pkt->len < 20) return pkt;
    const Way way = classify(pkt);
    if (way == Way::Pass) return pkt;
    if (way == Way::Drop) {
        ++g.stats.drop_spoofed;
        ++ip_mib_get()->ipInDiscards;
        pk_free(pkt);
        return nullptr;
    }
    const bool out = way == Way::Outbound;
    const uint16_t field = rd16(pkt->data + 6);
    if ((field & kOffsetMask) != 0) return later_fragment(pkt, out);
    uint8_t orig[20];
    memcpy(orig, pkt->data, 20);
    if (!make_reachable(&pkt)) {
        ++g.stats.drop_malformed;
        ++ip_mib_get()->ipInDiscards;
        pk_free(pkt);
        return nullptr;
    }
    Entry *e = nullptr;
    const Done done = out ? outbound(&pkt, &e) : inbound(&pkt, &e);
    if (done == Done::Drop) {
        ++ip_mib_get()->ipInDiscards;
        pk_free(pkt);
        return nullptr;
    }
    if ((field & kMF) != 0) return first_fragment(pkt, orig, done == Done::Translated ? e : nullptr, out);
    return pkt;
}

namespace ip4_internal {
// The heap of the last chip is gone with its blocks: forget them.
void nat_forget() { g = State{}; }
}  // namespace ip4_internal
