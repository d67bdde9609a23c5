// The ping engine (app_ping): one record per request, queued for the
// "ping" task, which sends the echo (ICMP or ICMPv6) and waits for the
// reply or the time-out; the replies (and ICMP errors quoting our echoes)
// come from ICMP and ICMPv6 input. Each record carries its caller's own
// result, so concurrent pings never see each other's answers.
#include <string.h>

#include "ip4.h"
#include "ip4_internal.h"
#include "ip6_internal.h"
#include "ipstack_internal.h"
#include "ipstack_pending_counts.h"
#include "net_info.h"
#include "net_text.h"
#include "netif.h"
#include "ping.h"

struct ping_request {
    ping_request *next;
    uint32_t timeout_ms;
    uint32_t size;
    uint32_t send_time, deadline;
    uint32_t count, sent, received;
    uint16_t id;
    uint16_t flags;   // 0x1 IPv6, 0x2 broadcast or multicast
    uint32_t dst4, src4;
    uint8_t dst6[16], src6[16];
    netif *ifp6;           // the interface of a link-local or multicast destination; null: the route's
    uint8_t ttl;           // or hop limit
    osport_event *ev;
    ping_result *result;   // the caller's
};

namespace {

constexpr uint16_t kIp6Flag = 0x1, kBroadcastFlag = 0x2;
constexpr uint8_t kEcho6 = 128, kEchoReply6 = 129;

ping_request *g_queue = nullptr;   // under the stack's lock
pktq g_replies;                    // replies for the task, under the stack's lock
uint16_t g_next_id = 0;            // under net lock 9
uint32_t g_lost = 0;

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

ping_request *ping_find(uint16_t id) {
    for (ping_request *r = g_queue; r != nullptr; r = r->next)
        if (r->id == id) return r;
    return nullptr;
}

// 255.255.255.255, a group, or an interface's directed broadcast.
bool ping_is_broadcast(uint32_t dst) {
    if (dst == 0xFFFFFFFFu || (__builtin_bswap32(dst) >> 28) == 0xE) return true;
    for (const netif *i = if_list(); i != nullptr; i = i->next)
        if (i->n_ipaddr != 0 && (dst == i->subnet_bc || dst == i->net_bc)) return true;
    return false;
}

bool owned(uint32_t addr) {
    for (const netif *i = if_list(); i != nullptr; i = i->next)
        if (i->n_ipaddr == addr) return true;
    return false;
}

// The received TTL: the IPv4 header lies in front of the ICMP message in
// the same buffer (input only moved the data pointer); its checksum tells
// where it starts.
uint8_t received_ttl(const netbuf *pkt) {
    for (uint32_t ihl = 20; ihl <= 60; ihl += 4) {
        if (uint32_t(pkt->data - pkt->buf_start) < ihl) break;
        const uint8_t *ip = pkt->data - ihl;
        if (ip[0] != (0x40 | ihl / 4)) continue;
        uint32_t sum = 0;
        for (uint32_t i = 0; i < ihl; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        if (sum == 0xFFFF) return ip[8];
    }
    return 0;
}

// The echo identifier a message answers: the reply's own, or the one of the
// echo request an error quotes; false when there is none.
bool echo_id_of(const netbuf *pkt, uint16_t *id) {
    uint8_t h[8 + 60 + 8];
    const int32_t have = pkt_chain_read_at(const_cast<netbuf *>(pkt), 0, h,
                                           int32_t(pkt->total_len < sizeof h ? pkt->total_len : sizeof h));
    if (have < 8) return false;
    if (h[0] == 0 || h[0] == kEchoReply6) {
        *id = rd16(h + 4);
        return true;
    }
    if (have < 8 + 20 || (h[8] >> 4) != 4) return false;
    const int32_t qihl = (h[8] & 0x0F) * 4;
    if (qihl < 20 || have < 8 + qihl + 8 || h[8 + 9] != 1 || h[8 + qihl] != 8) return false;
    *id = rd16(h + 8 + qihl + 4);
    return true;
}

// An ICMPv6 echo reply answers only an IPv6 request, and only from the
// address it was sent to (any for a group): a stranger who guesses the
// identifier does not answer someone else's ping.
bool from_destination(const ping_request *r, const netbuf *pkt, uint8_t type) {
    const bool v6 = type == kEchoReply6;
    if (v6 != ((r->flags & kIp6Flag) != 0)) return false;
    if (!v6 || (r->flags & kBroadcastFlag) != 0) return true;
    return pkt->ip6_hdr != nullptr && ip6i::same(pkt->ip6_hdr + 8, r->dst6);
}

}  // namespace

// ---- the task's side ------------------------------------------------------------------
extern "C" ping_request *ping_queue_take(void) {
    ping_request *r = g_queue;
    if (r != nullptr) {
        g_queue = r->next;
        r->next = nullptr;
    }
    return r;
}

extern "C" void ping_queue_put(ping_request *req) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    ping_request **pp = &g_queue;
    while (*pp != nullptr) pp = &(*pp)->next;
    req->next = nullptr;
    *pp = req;
    net_resource_unlock(NET_LOCK_STACK);
}

extern "C" void ping_free(ping_request *req) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    for (ping_request **pp = &g_queue; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == req) {
            *pp = req->next;
            break;
        }
    if (req->received < req->sent) ++g_lost;
    net_resource_unlock(NET_LOCK_STACK);
    net_free(req);
}

extern "C" uint32_t ping_request_timeout_ms(const ping_request *req) { return req->timeout_ms; }
extern "C" osport_event *ping_request_event(ping_request *req) { return req->ev; }

namespace {

// The interface of number n (1..; 0 means 1), or null.
netif *numbered(uint32_t n) {
    netif *i = if_list();
    for (uint32_t k = 1; i != nullptr && k < n; ++k) i = i->next;
    return i;
}

// One of the IPv6 addresses (link-local, global, second global) of some
// interface.
bool owned6(const uint8_t *addr) {
    for (const netif *i = if_list(); i != nullptr; i = i->next)
        for (unsigned slot : ip6i::kSlots)
            if (i->ip6.addrs[slot].state != 0 && ip6i::same(i->ip6.addrs[slot].addr, addr)) return true;
    return false;
}

// The ICMPv6 echo request of a record (net lock 4 held): IPv6 header,
// type 128, id, sequence, then size bytes counting up.
int ping6_output(const ping_request *req, uint16_t seq) {
    using ip6i::kHdr;
    if (req->size > 65535 - 8) return NET_ERR_NOBODY;
    netbuf *pkt = pkt_chain_alloc(kHdr + 8 + req->size, uint32_t(if_max_lnh()));
    if (pkt == nullptr) return NET_ERR_NO_BUFFER;
    uint32_t at = 0;
    for (netbuf *b = pkt; b != nullptr; b = b->next)
        for (uint32_t i = 0; i < b->len; ++i, ++at)
            if (at >= kHdr + 8) b->data[i] = uint8_t(at - kHdr - 8);
    uint8_t h[kHdr + 8] = {};
    h[0] = 0x60;
    const uint32_t payload = 8 + req->size;
    h[4] = uint8_t(payload >> 8);
    h[5] = uint8_t(payload);
    h[6] = ip6i::kIcmp6;
    h[7] = req->ttl;
    memcpy(h + 8, req->src6, 16);
    memcpy(h + 24, req->dst6, 16);
    h[kHdr] = kEcho6;
    h[kHdr + 4] = uint8_t(req->id >> 8);
    h[kHdr + 5] = uint8_t(req->id);
    h[kHdr + 6] = uint8_t(seq >> 8);
    h[kHdr + 7] = uint8_t(seq);
    (void)ip4_internal::overwrite(pkt, 0, h, sizeof h);
    const uint16_t sum = uint16_t(~pk_cksum(pkt, ip6i::pseudo_sum(h + 8, h + 24, payload, ip6i::kIcmp6), kHdr));
    const uint8_t s[2] = {uint8_t(sum >> 8), uint8_t(sum)};
    (void)ip4_internal::overwrite(pkt, kHdr + 2, s, 2);
    pkt->net = req->ifp6;
    if (ip6i::is_multicast(req->dst6)) pkt->flags |= NB_LL_MULTICAST;
    ++ip6i::g.c.icmp_out;
    ++ip6i::g.c.icmp_out_type[kEcho6];
    return ip6_send(pkt, 0);
}

}  // namespace

extern "C" int ping_send(ping_request *req) {
    if (req->flags & kIp6Flag) {
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        const int rc = ping6_output(req, uint16_t(req->sent + 1));
        ++req->sent;
        req->send_time = stack_ticks();
        req->deadline = req->send_time + stack_ms_to_ticks(req->timeout_ms);
        net_resource_unlock(NET_LOCK_STACK);
        return rc;
    }
    icmp_echo_req e{};
    e.len = req->size;
    e.id = req->id;
    e.seq = uint16_t(req->sent + 1);
    e.dst = req->dst4;
    e.src = req->src4;
    e.ttl = req->ttl;
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    const int rc = icmp_echo_send(&e);
    ++req->sent;
    req->send_time = stack_ticks();
    req->deadline = req->send_time + stack_ms_to_ticks(req->timeout_ms);
    net_resource_unlock(NET_LOCK_STACK);
    return rc;
}

extern "C" int ping_reply_input(netbuf *pkt) {
    // the tests' view of what reached the ping service
    ipstack_pending_counts &c = ipstack_pending::g_counts;
    ++c.ping_replies;
    c.ping_reply_bytes = pkt->total_len;
    uint8_t h[8] = {};
    if (pkt_chain_read_at(pkt, 0, h, 8) == 8) {
        c.ping_reply_id = rd16(h + 4);
        c.ping_reply_seq = rd16(h + 6);
    }
    uint16_t id = 0;
    ping_request *r = echo_id_of(pkt, &id) ? ping_find(id) : nullptr;
    if (r != nullptr && !from_destination(r, pkt, h[0])) r = nullptr;
    if (r == nullptr || r->sent == 0 || stack_ticks_due(r->deadline, stack_ticks())) {
        MSG_LOG(MSG_LVL_HIGH, "Ping response from unknown host=%lx\n", (unsigned long)pkt->fhost);
        pk_free(pkt);
        return 0;
    }
    pktq_put(&g_replies, pkt);
    osport_event_set(ip_event_ping_replies(), 0x2);
    return 0;
}

extern "C" void ping_check(void) {
    for (;;) {
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        auto *pkt = static_cast<netbuf *>(pktq_get(&g_replies));
        if (pkt == nullptr) {
            net_resource_unlock(NET_LOCK_STACK);
            return;
        }
        uint16_t id = 0;
        ping_request *r = echo_id_of(pkt, &id) ? ping_find(id) : nullptr;
        uint8_t h[2] = {};
        (void)pkt_chain_read_at(pkt, 0, h, 2);
        if (r != nullptr && r->result != nullptr) {
            r->result->type = h[0];
            r->result->code = h[1];
            r->result->replied = 1;
            ++r->received;
            if (r->flags & kIp6Flag) {
                r->result->ttl = pkt->ip6_hdr != nullptr ? pkt->ip6_hdr[7] : 0;
                MSG_LOG(MSG_LVL_LOW, "Received ipv6 TTL value %d\n", r->result->ttl);
            } else {
                r->result->ttl = received_ttl(pkt);
                MSG_LOG(MSG_LVL_LOW, "Received TTL value %d\n", r->result->ttl);
            }
        }
        net_resource_unlock(NET_LOCK_STACK);
        pk_free(pkt);
    }
}

// ---- the callers' side ------------------------------------------------------------------
namespace {

ping_request *new_request(uint32_t timeout_ms, uint32_t size, uint32_t count, uint8_t ttl, osport_event *ev,
                          ping_result *result) {
    auto *r = static_cast<ping_request *>(net_zalloc(sizeof(ping_request)));
    if (r == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "No memory for new ping.\n");
        return nullptr;
    }
    r->timeout_ms = timeout_ms != 0 ? timeout_ms : 19200;
    r->size = size != 0 ? size : 64;
    r->count = count != 0 ? count : 5;
    r->ttl = ttl;
    r->ev = ev;
    r->result = result;
    return r;
}

// Gives the record its id and queues it for the task: the id.
int ping_queue(ping_request *r) {
    net_resource_lock(NET_LOCK_PING, NET_WAIT_FOREVER);
    r->id = ++g_next_id;
    net_resource_unlock(NET_LOCK_PING);
    ping_queue_put(r);
    osport_task_wake(ip_event_ping_requests());
    return r->id;
}

}  // namespace

extern "C" int ping_start(int flag, uint32_t dst, uint32_t src, uint32_t count, uint32_t size, uint32_t timeout_ms,
                          uint8_t ttl, osport_event *ev, ping_result *result) {
    if (flag != 0) return -1;
    ping_request *r = new_request(timeout_ms, size, count, ttl, ev, result);
    if (r == nullptr) return -1;
    r->dst4 = dst;
    r->src4 = src;
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    if (ping_is_broadcast(dst)) r->flags |= kBroadcastFlag;
    if (src != 0 && !owned(src)) {
        net_resource_unlock(NET_LOCK_STACK);
        net_free(r);
        return -2;
    }
    net_resource_unlock(NET_LOCK_STACK);
    return ping_queue(r);
}

extern "C" int ping6_start(int flag, const uint8_t dst[16], const uint8_t src[16], uint32_t scope, uint32_t count,
                           uint32_t size, uint32_t timeout_ms, uint8_t hop_limit, osport_event *ev,
                           ping_result *result) {
    if (flag != 0 || dst == nullptr) return -1;
    ping_request *r = new_request(timeout_ms, size, count, hop_limit, ev, result);
    if (r == nullptr) return -1;
    r->flags |= kIp6Flag;
    memcpy(r->dst6, dst, 16);
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    int rc = 0;
    if (numbered(scope) == nullptr) {
        // every interface has its number, the tethered host's "ecm5" too
        MSG_LOG(MSG_LVL_ERROR, "ping6 bad scope id.\n");
        rc = -1;
    } else {
        // a link-local or multicast destination is reached on the interface
        // of the scope; any other goes by the route
        if (ip6i::is_linklocal(dst) || ip6i::is_multicast(dst)) r->ifp6 = numbered(scope);
        if (ip6i::is_multicast(dst)) r->flags |= kBroadcastFlag;
        if (src == nullptr || ip6i::is_unspecified(src))
            rc = ip6_select_source(dst, r->ifp6, r->src6) == 0 ? 0 : -1;
        else if (owned6(src))
            memcpy(r->src6, src, 16);
        else
            rc = -2;
    }
    net_resource_unlock(NET_LOCK_STACK);
    if (rc != 0) {
        net_free(r);
        return rc;
    }
    return ping_queue(r);
}

extern "C" uint32_t ping_lost_count(void) { return g_lost; }

namespace ipstack_internal {
void ping_reset_for_tests() {
    g_queue = nullptr;
    g_replies = pktq{};
    g_next_id = 0;
    g_lost = 0;
}
}  // namespace ipstack_internal
