// The DNS proxy for the tethered host: A and AAAA queries to port 53, over
// IPv4 or IPv6, are checked on the receive task, queued, and answered by
// the "dns_proxy" task from the system's own name, the table of hosts
// learnt by DHCP, or the DNS client of the first data-call interface; a
// name the client could not give at once waits in the forward table,
// which the "dnstick" task ages.
#include <string.h>

#include "dhcps.h"
#include "dnsc.h"
#include "ip4_internal.h"
#include "ipstack_internal.h"
#include "net_text.h"
#include "netif.h"
#include "socket.h"

extern "C" const char dns_proxy_own_name[] = "zvmodule";

namespace {

constexpr uint32_t kTtl = 271;
constexpr uint32_t kQueueMax = 16;   // queries waiting beyond these are dropped
constexpr uint32_t kForwards = 3;
constexpr uint16_t kForwardTicks = 30;   // seconds a forwarded name may take

struct Host {
    char name[256];
    uint32_t v4;        // network order
    uint8_t v6[16];
    bool used;
};

// Who asked: the family, port (network order) and address (with the
// interface number of a link-local one) the UDP layer delivered.
struct Requester {
    uint16_t family;
    uint16_t port;
    uint32_t v4;
    uint8_t v6[16];
    uint32_t scope;
};

// A question and its requester.
struct Question {
    char name[256];
    uint16_t id, type;
    Requester to;
};

struct Request {
    Request *next;
    Question q;
};

// A name handed to the DNS client that gave no answer yet.
struct Forward {
    Question q;
    bool used;
    uint16_t ticks;
};

Host g_hosts[DNS_PROXY_HOSTS];
Request *g_queue = nullptr;   // under net lock 8
uint32_t g_queued = 0;
Forward g_fwd[kForwards];     // under net lock 8: the proxy and the tick tasks share it
bool g_a = false, g_aaaa = false;
udp_endpoint *g_ep = nullptr, *g_ep6 = nullptr;

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
void wr16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// The question name (no compression in a question) as dotted text; the
// offset behind it or 0 when it leaves the datagram or the text's room.
uint32_t dns_proxy_decode_name(const uint8_t *msg, uint32_t len, uint32_t off, char *text) {
    uint32_t out = 0;
    text[0] = 0;
    while (off < len) {
        const uint8_t n = msg[off];
        if (n == 0) return off + 1;
        if ((n & 0xC0) != 0 || off + 1 + n > len || out + n + 1 > 255) return 0;
        if (out > 0) text[out++] = '.';
        memcpy(text + out, msg + off + 1, n);
        out += n;
        text[out] = 0;
        off += 1 + n;
    }
    return 0;
}

// The host part of a table name (its text before the first dot).
bool host_part_equal(const char *entry, const char *name) {
    const char *dot = strchr(entry, '.');
    const size_t n = dot != nullptr ? size_t(dot - entry) : strlen(entry);
    return strlen(name) == n && name_casecmp(entry, name, n) == 0;
}

// A datagram from port 53 to the requester, over its family.
int send_to(const Requester &to, const uint8_t *msg, uint32_t len) {
    const uint16_t port = __builtin_bswap16(to.port);
    if (to.family == SO_AF_INET) return ipstack_internal::udp_send_flat(to.v4, port, 53, msg, len, nullptr);
    netbuf *pkt = udp6_alloc(len, 0);
    if (pkt == nullptr) return NET_ERR_NO_BUFFER;
    (void)ip4_internal::overwrite(pkt, 0, msg, len);
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    const int rc = udp6_send(to.v6, to.scope, port, 53, pkt);
    net_resource_unlock(NET_LOCK_STACK);
    return rc;
}

int dns_proxy_reply(const Question &q, const void *addr, uint32_t alen) {
    uint8_t msg[12 + 256 + 4 + 16 + 16] = {};
    wr16(msg, q.id);
    wr16(msg + 2, 0x8100);
    wr16(msg + 4, 1);
    wr16(msg + 6, 1);
    uint32_t at = 12;
    for (const char *s = q.name; *s != 0;) {
        const char *dot = strchr(s, '.');
        const uint32_t n = dot != nullptr ? uint32_t(dot - s) : uint32_t(strlen(s));
        msg[at++] = uint8_t(n);
        memcpy(msg + at, s, n);
        at += n;
        s += n;
        if (*s == '.') ++s;
    }
    msg[at++] = 0;
    wr16(msg + at, q.type), at += 2;
    wr16(msg + at, 1), at += 2;
    wr16(msg + at, 0xC00C), at += 2;
    wr16(msg + at, q.type), at += 2;
    wr16(msg + at, 1), at += 2;
    msg[at++] = 0, msg[at++] = 0;
    wr16(msg + at, uint16_t(kTtl)), at += 2;
    wr16(msg + at, uint16_t(alen)), at += 2;
    memcpy(msg + at, addr, alen);
    at += alen;
    return send_to(q.to, msg, at);
}

bool zero(const uint8_t *a, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (a[i] != 0) return false;
    return true;
}

// The system's own address of the question's type: IPv4 of the first
// interface that has one, or the global IPv6 address of the first
// interface that has one (loop-back aside). False when there is none.
bool own_address(uint16_t type, uint8_t out[16]) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    bool found = false;
    for (const netif *i = if_list(); i != nullptr && !found; i = i->next) {
        if (i->mib.ifType == NETIF_TYPE_LOOPBACK) continue;
        if (type == DNSC_TYPE_A) {
            found = i->n_ipaddr != 0 && (__builtin_bswap32(i->n_ipaddr) >> 24) != 127;
            if (found) memcpy(out, &i->n_ipaddr, 4);
        } else {
            const netif_ip6_addr &g = i->ip6.addrs[NETIF_IP6_GLOBAL];
            found = (i->n_flags & NF_IPV6) != 0 && g.state != 0 && !zero(g.addr, 16);
            if (found) memcpy(out, g.addr, 16);
        }
    }
    net_resource_unlock(NET_LOCK_STACK);
    return found;
}

uint32_t length_of(uint16_t type) { return type == DNSC_TYPE_A ? 4u : 16u; }

// Whether a used entry waits for the name and type of q.
bool asks(const Forward &f, const Question &q) {
    return f.used && f.q.type == q.type && name_caseequal(f.q.name, q.name);
}

// The forward entry of the question's name and type, else a free one (its
// requester and id become the question's); null when all are taken.
Forward *forward_entry(const Question &q) {
    Forward *free_one = nullptr;
    for (Forward &f : g_fwd) {
        if (asks(f, q)) {
            f.q = q;   // the latest asker gets the answer
            return &f;
        }
        if (!f.used && free_one == nullptr) free_one = &f;
    }
    if (free_one != nullptr) {
        free_one->q = q;
        free_one->used = true;
        free_one->ticks = 0;
    }
    return free_one;
}

// The DNS client's answer to a question of a name the proxy does not know:
// 0 when it answered, else -1, the question then waiting in the forward
// table for the tick (none free: not answered). The entry is made only
// after the client's try, so that the tick never answers a question the
// client is still being asked for.
int dns_proxy_forward(const Question &q) {
    uint8_t addr[16] = {};
    uint32_t v4 = 0;
    const bool a = q.type == DNSC_TYPE_A;
    // the question's type picks the answer, whatever family carried it
    const int rc = dnsc_resolve_any(q.name, a ? &v4 : nullptr, a ? nullptr : addr, 0);
    if (a) memcpy(addr, &v4, 4);
    const bool answered = rc == 0 && !zero(addr, length_of(q.type));
    Forward *f = nullptr;
    net_resource_lock(NET_LOCK_DNSPROXY, NET_WAIT_FOREVER);
    if (answered) {
        for (Forward &e : g_fwd)
            if (asks(e, q)) e.used = false;   // answered: the name waits no more
    } else {
        f = forward_entry(q);
    }
    net_resource_unlock(NET_LOCK_DNSPROXY);
    if (answered) {
        (void)dns_proxy_reply(q, addr, length_of(q.type));
        return 0;
    }
    if (f != nullptr) osport_task_wake(ip_event_dnstick());
    return -1;
}

void dns_proxy_answer(const Question &q) {
    uint8_t addr[16] = {};
    if (name_caseequal(q.name, dns_proxy_own_name)) {
        if (own_address(q.type, addr)) (void)dns_proxy_reply(q, addr, length_of(q.type));
        return;
    }
    if (dns_proxy_host_lookup(q.name, addr, q.type) == 0 && !zero(addr, length_of(q.type))) {
        (void)dns_proxy_reply(q, addr, length_of(q.type));
        return;
    }
    (void)dns_proxy_forward(q);
}

int dns_proxy_input(netbuf *pkt, void *marker, const void *from) {
    if (marker != &g_ep && marker != &g_ep6) return NET_ERR_MALFORMED;
    uint8_t msg[512];
    const uint32_t len = pkt->total_len < sizeof msg ? pkt->total_len : uint32_t(sizeof msg);
    const bool whole = pkt->total_len <= sizeof msg && pkt_chain_read_at(pkt, 0, msg, int32_t(len)) == int32_t(len);
    pk_free(pkt);
    if (whole) (void)dns_proxy_query(msg, len, from);
    return 0;
}

}  // namespace

extern "C" int dns_proxy_parse_query(const uint8_t *msg, uint32_t len, char name[256], uint16_t *type,
                                     uint16_t *id) {
    if (msg == nullptr || len < 12) return -1;
    const uint16_t flags = rd16(msg + 2);
    if ((flags & 0x8000) != 0 || ((flags >> 11) & 0x0F) != 0) return -1;
    if (uint32_t(rd16(msg + 4)) + rd16(msg + 6) + rd16(msg + 8) + rd16(msg + 10) > 1 || rd16(msg + 4) != 1) return -1;
    const uint32_t at = dns_proxy_decode_name(msg, len, 12, name);
    if (at == 0 || at + 4 > len || name[0] == 0) return -1;
    *type = rd16(msg + at);
    if (rd16(msg + at + 2) != 1 || (*type != DNSC_TYPE_A && *type != DNSC_TYPE_AAAA)) return -1;
    *id = rd16(msg);
    return 0;
}

extern "C" int dns_proxy_query(const uint8_t *msg, uint32_t len, const void *from) {
    char name[256];
    uint16_t type = 0, id = 0;
    if (from == nullptr || dns_proxy_parse_query(msg, len, name, &type, &id) != 0) return 0;
    if ((type == DNSC_TYPE_A && !g_a) || (type == DNSC_TYPE_AAAA && !g_aaaa)) return 0;
    Requester to{};
    to.family = static_cast<const so_sockaddr_in *>(from)->family;
    if (to.family == SO_AF_INET) {
        const auto *s4 = static_cast<const so_sockaddr_in *>(from);
        to.port = s4->port;
        to.v4 = s4->addr;
    } else if (to.family == SO_AF_INET6) {
        const auto *s6 = static_cast<const so_sockaddr_in6 *>(from);
        to.port = s6->port;
        memcpy(to.v6, s6->addr, 16);
        to.scope = s6->scope_id;
    } else {
        return 0;
    }
    auto *r = static_cast<Request *>(net_zalloc(sizeof(Request)));
    if (r == nullptr) return 0;
    memcpy(r->q.name, name, sizeof r->q.name);
    r->q.id = id;
    r->q.type = type;
    r->q.to = to;
    net_resource_lock(NET_LOCK_DNSPROXY, NET_WAIT_FOREVER);
    if (g_queued >= kQueueMax) {
        net_resource_unlock(NET_LOCK_DNSPROXY);
        net_free(r);
        return 0;
    }
    Request **pp = &g_queue;
    while (*pp != nullptr) pp = &(*pp)->next;
    *pp = r;
    ++g_queued;
    net_resource_unlock(NET_LOCK_DNSPROXY);
    osport_task_wake(ip_event_dnsproxy());
    return 0;
}

extern "C" void dns_proxy_serve(void) {
    for (;;) {
        net_resource_lock(NET_LOCK_DNSPROXY, NET_WAIT_FOREVER);
        Request *r = g_queue;
        if (r != nullptr) {
            g_queue = r->next;
            --g_queued;
        }
        net_resource_unlock(NET_LOCK_DNSPROXY);
        if (r == nullptr) return;
        dns_proxy_answer(r->q);
        net_free(r);
    }
}

extern "C" int dns_proxy_init(void) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    if (g_ep6 == nullptr) g_ep6 = udp6_open(nullptr, 0, 53, dns_proxy_input, &g_ep6);
    if (g_ep == nullptr) g_ep = udp_open(0, 0, 53, dns_proxy_input, &g_ep);
    net_resource_unlock(NET_LOCK_STACK);
    net_resource_lock(NET_LOCK_DNSPROXY, NET_WAIT_FOREVER);
    memset(g_fwd, 0, sizeof g_fwd);
    net_resource_unlock(NET_LOCK_DNSPROXY);
    return g_ep != nullptr && g_ep6 != nullptr ? 0 : NET_ERR_NO_RESOURCE;
}

extern "C" void dns_proxy_close(void) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    if (g_ep != nullptr) udp_close(g_ep);
    if (g_ep6 != nullptr) udp_close(g_ep6);
    g_ep = g_ep6 = nullptr;
    net_resource_unlock(NET_LOCK_STACK);
}

extern "C" int dns_proxy_fwd_tick(void) {
    int left = 0;
    for (Forward &f : g_fwd) {
        net_resource_lock(NET_LOCK_DNSPROXY, NET_WAIT_FOREVER);
        const bool used = f.used;
        const Question q = f.q;
        net_resource_unlock(NET_LOCK_DNSPROXY);
        if (!used) continue;
        dnsc_answer ans{};
        const int rc = dnsc_lookup(q.name, &ans, q.type, 0);
        const bool a = q.type == DNSC_TYPE_A;
        const bool answered = rc == 0 && (a ? ans.n4 > 0 : ans.n6 > 0);
        net_resource_lock(NET_LOCK_DNSPROXY, NET_WAIT_FOREVER);
        // the entry may have changed hands while the client was asked
        const bool same = asks(f, q);
        Question to = f.q;
        if (same && answered) {
            f.used = false;
        } else if (same && ++f.ticks > kForwardTicks) {
            // failed, still asked, or forgotten by the client: given up
            f.used = false;
        }
        if (f.used) ++left;
        net_resource_unlock(NET_LOCK_DNSPROXY);
        if (same && answered) {
            if (a) (void)dns_proxy_reply(to, &ans.v4[0], 4);
            else (void)dns_proxy_reply(to, ans.v6[0], 16);
        }
    }
    return left;
}

extern "C" void dns_proxy_enable_a(int on) { g_a = on != 0; }
extern "C" void dns_proxy_enable_aaaa(int on) { g_aaaa = on != 0; }

// dns_proxy_host_set's setting of a name.
extern "C" void dns_proxy_host_add(const char *name, uint32_t len, uint32_t addr) {
    if (name == nullptr || len == 0 || len > 250) return;
    const uint32_t a = __builtin_bswap32(addr);
    for (Host &h : g_hosts)
        if (h.used && (strncmp(h.name, name, len) == 0 || h.v4 == a)) {
            h.v4 = a;
            return;
        }
    for (Host &h : g_hosts)
        if (!h.used) {
            memcpy(h.name, name, len);
            h.name[len] = '.';   // the local domain (none) follows the dot
            h.name[len + 1] = 0;
            h.v4 = a;
            h.used = true;
            return;
        }
}

extern "C" int dns_proxy_host_lookup(const char *name, void *addr, int type) {
    if (name == nullptr || addr == nullptr) return -1;
    const bool bare = strchr(name, '.') == nullptr;
    for (const Host &h : g_hosts) {
        if (!h.used) continue;
        if (!name_caseequal(h.name, name) && !(bare && host_part_equal(h.name, name))) continue;
        if (type == DNSC_TYPE_A) memcpy(addr, &h.v4, 4);
        else memcpy(addr, h.v6, 16);
        return 0;
    }
    return -1;
}

namespace ipstack_internal {
void dns_proxy_reset_for_tests() {
    memset(g_hosts, 0, sizeof g_hosts);
    g_queue = nullptr;
    g_queued = 0;
    memset(g_fwd, 0, sizeof g_fwd);
    g_a = g_aaaa = false;
    g_ep = g_ep6 = nullptr;
}
}  // namespace ipstack_internal
