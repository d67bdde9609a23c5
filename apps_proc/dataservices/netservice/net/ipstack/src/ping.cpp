// The ping engine: one record per request, queued for the "ping" task,
// which sends the echo and waits for the reply or the time-out; the replies
// (and ICMP errors quoting our echoes) come from ICMP input. Each record
// carries its caller's own result, so concurrent pings never see each
// other's answers.
#include <string.h>

#include "ip4.h"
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
    uint8_t ttl;
    osport_event *ev;
    ping_result *result;   // the caller's
};

namespace {

constexpr uint16_t kBroadcastFlag = 0x2;

ping_request *g_queue = nullptr;   // under the stack's lock
pktq g_replies;                    // replies for the task, under the stack's lock
uint16_t g_next_id = 0;            // under net lock 9
uint32_t g_lost = 0;

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

ping_request *find(uint16_t id) {
    for (ping_request *r = g_queue; r != nullptr; r = r->next)
        if (r->id == id) return r;
    return nullptr;
}

bool directed_broadcast(uint32_t dst) {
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
    if (h[0] == 0) {
        *id = rd16(h + 4);
        return true;
    }
    if (have < 8 + 20 || (h[8] >> 4) != 4) return false;
    const int32_t qihl = (h[8] & 0x0F) * 4;
    if (qihl < 20 || have < 8 + qihl + 8 || h[8 + 9] != 1 || h[8 + qihl] != 8) return false;
    *id = rd16(h + 8 + qihl + 4);
    return true;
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

extern "C" void ping_request_done(ping_request *req) {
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

extern "C" int icmp_echo_send(ping_request *req) {
    icmp_echo_req e{};
    e.len = req->size;
    e.id = req->id;
    e.seq = uint16_t(req->sent + 1);
    e.dst = req->dst4;
    e.src = req->src4;
    e.ttl = req->ttl;
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    const int rc = icmp4_echo_send(&e);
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
    ping_request *r = echo_id_of(pkt, &id) ? find(id) : nullptr;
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
        ping_request *r = echo_id_of(pkt, &id) ? find(id) : nullptr;
        uint8_t h[2] = {};
        (void)pkt_chain_read_at(pkt, 0, h, 2);
        if (r != nullptr && r->result != nullptr) {
            r->result->type = h[0];
            r->result->code = h[1];
            r->result->ttl = received_ttl(pkt);
            r->result->replied = 1;
            ++r->received;
            MSG_LOG(MSG_LVL_LOW, "Received TTL value %d\n", r->result->ttl);
        }
        net_resource_unlock(NET_LOCK_STACK);
        pk_free(pkt);
    }
}

// ---- the callers' side ------------------------------------------------------------------
extern "C" int ping_start(int flag, uint32_t dst, uint32_t src, uint32_t count, uint32_t size, uint32_t timeout_ms,
                          uint8_t ttl, osport_event *ev, ping_result *result) {
    if (flag != 0) return -1;
    auto *r = static_cast<ping_request *>(net_zalloc(sizeof(ping_request)));
    if (r == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "No memory for new ping.\n");
        return -1;
    }
    r->timeout_ms = timeout_ms != 0 ? timeout_ms : 19200;
    r->size = size != 0 ? size : 64;
    r->count = count != 0 ? count : 5;
    r->dst4 = dst;
    r->src4 = src;
    r->ttl = ttl;
    r->ev = ev;
    r->result = result;
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    const uint32_t h = __builtin_bswap32(dst);
    if (dst == 0xFFFFFFFFu || (h >> 28) == 0xE || directed_broadcast(dst)) r->flags |= kBroadcastFlag;
    if (src != 0 && !owned(src)) {
        net_resource_unlock(NET_LOCK_STACK);
        net_free(r);
        return -2;
    }
    net_resource_unlock(NET_LOCK_STACK);
    net_resource_lock(NET_LOCK_PING, NET_WAIT_FOREVER);
    r->id = ++g_next_id;
    net_resource_unlock(NET_LOCK_PING);
    ping_queue_put(r);
    osport_task_wake(ip_event_ping_requests());
    return r->id;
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
