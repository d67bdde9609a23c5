// Socket payload logging: the data behind synthetic IP and transport
// headers of the socket's endpoints, in one buffer of the stack's log pool,
// handed to the packet log.
#include "net_dump.h"

#include <string.h>

#include "dsm.h"
#include "ip4_internal.h"
#include "ipstack.h"
#include "ipstack_internal.h"
#include "rmnet_bam.h"
#include "socket.h"
#include "tcp_internal.h"

namespace {

// Not locked: a dump's numbers may repeat when two run at once.
uint16_t g_dump_seq;
uint32_t g_tcp_seq[2] = {1, 1};   // [0] received, [1] sent

void put16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

struct Ends {
    uint16_t family;
    uint32_t src4, dst4;              // network order
    const uint8_t *src6, *dst6;
    uint16_t sport, dport;            // host order
};

// The socket's two endpoints, the source first; false for a socket that
// is neither UDP nor TCP or has no endpoint yet.
bool ends_of(socket *so, bool sent, Ends *e, bool *tcp) {
    uint32_t lh = 0, fh = 0;
    const uint8_t *lh6 = nullptr, *fh6 = nullptr;
    uint16_t lp = 0, fp = 0;
    if (so->type == SOCK_DGRAM_T) {
        const udp_endpoint *ep = udp_find_socket(so);
        if (ep == nullptr) return false;
        lh = ep->lhost, fh = ep->fhost, lh6 = ep->lhost6, fh6 = ep->fhost6, lp = ep->lport, fp = ep->fport;
        *tcp = false;
    } else if (so->type == SOCK_STREAM_T && so->pcb != nullptr) {
        const auto *tp = static_cast<const tcpi::tcp_ctl *>(so->pcb);
        lh = tp->lhost, fh = tp->fhost, lh6 = tp->lhost6, fh6 = tp->fhost6, lp = tp->lport, fp = tp->fport;
        *tcp = true;
    } else {
        return false;
    }
    e->family = so->family;
    e->src4 = sent ? lh : fh;
    e->dst4 = sent ? fh : lh;
    e->src6 = sent ? lh6 : fh6;
    e->dst6 = sent ? fh6 : lh6;
    e->sport = sent ? lp : fp;
    e->dport = sent ? fp : lp;
    return true;
}

// IPv4 header for a transport segment of seg bytes of this protocol.
uint32_t dpl_ip4_header(uint8_t *p, const Ends &e, uint8_t protocol, uint32_t seg) {
    p[0] = 0x45;
    put16(p + 2, seg + 20);
    const uint16_t id = ip4_internal::next_id_net();
    memcpy(p + 4, &id, 2);
    p[8] = 64;
    p[9] = protocol;
    memcpy(p + 12, &e.src4, 4);
    memcpy(p + 16, &e.dst4, 4);
    return 20;
}

uint32_t dpl_ip6_header(uint8_t *p, const Ends &e, uint8_t protocol, uint32_t seg) {
    p[0] = 0x60;
    put16(p + 4, seg);
    p[6] = protocol;
    p[7] = 255;
    memcpy(p + 8, e.src6, 16);
    memcpy(p + 24, e.dst6, 16);
    return 40;
}

uint32_t dpl_udp_header(uint8_t *t, const Ends &e, uint32_t len) {
    put16(t, e.sport);
    put16(t + 2, e.dport);
    put16(t + 4, len + 8);
    return 8;
}

// The sequence number runs on per direction, by each dump's length.
uint32_t dpl_tcp_header(uint8_t *t, const Ends &e, bool sent) {
    put16(t, e.sport);
    put16(t + 2, e.dport);
    put32(t + 4, g_tcp_seq[sent ? 1 : 0]);
    t[12] = 5 << 4;
    put16(t + 14, 8192);
    return 20;
}

// The headers in front of len data bytes at p: their length.
uint32_t headers(uint8_t *p, const Ends &e, bool tcp, uint32_t len, bool sent) {
    const uint32_t tl = tcp ? 20 : 8;
    const uint8_t protocol = tcp ? 6 : 17;
    const uint32_t ip = e.family == SO_AF_INET6 ? dpl_ip6_header(p, e, protocol, len + tl)
                                                 : dpl_ip4_header(p, e, protocol, len + tl);
    return ip + (tcp ? dpl_tcp_header(p + ip, e, sent) : dpl_udp_header(p + ip, e, len));
}

}  // namespace

extern "C" void net_dump_reset(void) {
    g_dump_seq = 0;
    g_tcp_seq[0] = g_tcp_seq[1] = 1;
}

extern "C" int dump_buf_to_dpl(int32_t fd, const uint8_t *buf, uint32_t len, uint8_t sent) {
    if (buf == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "dump_buf_to_dpl : dump_buf == NULL");
        return -1;
    }
    socket *so = sock_desc_to_socket(fd);
    if (so == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "dump_buf_to_dpl : SOCKET_NOT_FOUND");
        return -1;
    }
    if (len > NET_DUMP_MAX_PACKET - NET_DUMP_MAX_HEADERS) {
        MSG_LOG(MSG_LVL_ERROR, "dump_buf_to_dpl : buf_len + TCPIP6_HDR_SIZ  > DSM_NWSTACK_LOGGING_ITEM_ARRAY_SIZ");
        return -1;
    }
    dsm_pool *pool = net_packet_log_pool();
    dsm_item *item = pool != nullptr ? dsm_new_buffer(pool, DSM_FILE, __LINE__) : nullptr;
    if (item == nullptr || item->size < len + NET_DUMP_MAX_HEADERS) {
        MSG_LOG(MSG_LVL_ERROR, "dump_buf_to_dpl : Couldn't allocate dsm_new_buffer");
        DSM_FREE_PACKET(&item);
        return -1;
    }
    Ends e{};
    bool tcp = false;
    uint32_t hl = 0;
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    const bool ok = so_valid(so) == 0 && ends_of(so, sent != 0, &e, &tcp);
    if (ok) {
        memset(item->data_ptr, 0, NET_DUMP_MAX_HEADERS);
        hl = headers(item->data_ptr, e, tcp, len, sent != 0);
        if (tcp) g_tcp_seq[sent ? 1 : 0] += len;
    }
    net_resource_unlock(NET_LOCK_STACK);
    if (!ok) {
        DSM_FREE_PACKET(&item);
        return -1;
    }
    memcpy(item->data_ptr + hl, buf, len);
    item->used = uint16_t(hl + len);
    (void)dpl_log_packet(item, hl + len, NET_DUMP_LOG_ID, g_dump_seq++);
    DSM_FREE_PACKET(&item);
    return 0;
}
