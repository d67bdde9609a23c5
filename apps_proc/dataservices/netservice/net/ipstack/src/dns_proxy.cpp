// The DNS proxy for the tethered host: A and AAAA queries to port 53 are
// checked on the receive task, queued, and answered by the "dns_proxy"
// task from the system's own name, the table of hosts learnt by DHCP, or
// the DNS client of the first data-call interface.
#include <string.h>

#include "dhcps.h"
#include "dnsc.h"
#include "ipstack_internal.h"
#include "net_text.h"
#include "netif.h"
#include "socket.h"

extern "C" const char dns_proxy_own_name[] = "zvmodule";

namespace {

constexpr uint32_t kTtl = 271;
constexpr uint32_t kQueueMax = 16;   // queries waiting beyond these are dropped

struct Host {
    char name[256];
    uint32_t v4;        // network order
    uint8_t v6[16];
    bool used;
};

struct Request {
    Request *next;
    char name[256];
    uint16_t id, type;
    so_sockaddr_in from;
};

Host g_hosts[DNS_PROXY_HOSTS];
Request *g_queue = nullptr;   // under net lock 8
uint32_t g_queued = 0;
bool g_a = false, g_aaaa = false;
udp_endpoint *g_ep = nullptr;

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

int dns_proxy_reply(const Request &r, const void *addr, uint32_t alen) {
    uint8_t msg[12 + 256 + 4 + 16 + 16] = {};
    wr16(msg, r.id);
    wr16(msg + 2, 0x8100);
    wr16(msg + 4, 1);
    wr16(msg + 6, 1);
    uint32_t at = 12;
    for (const char *s = r.name; *s != 0;) {
        const char *dot = strchr(s, '.');
        const uint32_t n = dot != nullptr ? uint32_t(dot - s) : uint32_t(strlen(s));
        msg[at++] = uint8_t(n);
        memcpy(msg + at, s, n);
        at += n;
        s += n;
        if (*s == '.') ++s;
    }
    msg[at++] = 0;
    wr16(msg + at, r.type), at += 2;
    wr16(msg + at, 1), at += 2;
    wr16(msg + at, 0xC00C), at += 2;
    wr16(msg + at, r.type), at += 2;
    wr16(msg + at, 1), at += 2;
    msg[at++] = 0, msg[at++] = 0;
    wr16(msg + at, uint16_t(kTtl)), at += 2;
    wr16(msg + at, uint16_t(alen)), at += 2;
    memcpy(msg + at, addr, alen);
    at += alen;
    return ipstack_internal::udp_send_flat(r.from.addr, __builtin_bswap16(r.from.port), 53, msg, at, nullptr);
}

// The system's own IPv4 address: the first interface that has one.
uint32_t own_v4() {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    uint32_t a = 0;
    for (const netif *i = if_list(); i != nullptr && a == 0; i = i->next)
        if (i->n_ipaddr != 0 && strcmp(i->name, "lo") != 0 && (__builtin_bswap32(i->n_ipaddr) >> 24) != 127)
            a = i->n_ipaddr;
    net_resource_unlock(NET_LOCK_STACK);
    return a;
}

void dns_proxy_answer(const Request &r) {
    // AAAA needs UDP over IPv6 for the answer's own address; only A here
    if (r.type != DNSC_TYPE_A) return;
    uint32_t a = 0;
    if (name_caseequal(r.name, dns_proxy_own_name)) {
        a = own_v4();
    } else if (dns_proxy_host_lookup(r.name, &a, DNSC_TYPE_A) != 0) {
        // forwarded (dns_proxy_forward): the DNS client of the first
        // data-call interface
        dnsc_answer ans;
        if (dnsc_query(r.name, DNSC_TYPE_A, &ans, 0) == 0 && ans.n4 > 0) a = ans.v4[0];
    }
    if (a != 0) (void)dns_proxy_reply(r, &a, 4);
}

int dns_proxy_input(netbuf *pkt, void *marker, const void *from) {
    if (marker != &g_ep) return NET_ERR_MALFORMED;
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
    const auto *sender = static_cast<const so_sockaddr_in *>(from);
    if (sender->family != SO_AF_INET) return 0;
    auto *r = static_cast<Request *>(net_zalloc(sizeof(Request)));
    if (r == nullptr) return 0;
    memcpy(r->name, name, sizeof r->name);
    r->id = id;
    r->type = type;
    r->from = *sender;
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
        dns_proxy_answer(*r);
        net_free(r);
    }
}

extern "C" int dns_proxy_init(void) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    if (g_ep == nullptr) g_ep = udp_open(0, 0, 53, dns_proxy_input, &g_ep);
    net_resource_unlock(NET_LOCK_STACK);
    return g_ep != nullptr ? 0 : NET_ERR_NO_RESOURCE;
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
    g_a = g_aaaa = false;
    g_ep = nullptr;
}
}  // namespace ipstack_internal
