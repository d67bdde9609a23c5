// Mbufs over the packet buffers, and the joints of TCP to the IPv4 layer:
// segment input, output, the TCP tick and its start-up.
#include "mbuf.h"

#include <string.h>

#include <algorithm>

#include "ip4.h"
#include "ipstack_internal.h"
#include "memheap.h"
#include "socket.h"
#include "tcp.h"

using namespace ipstack_internal;

namespace {

// Wraps packet buffers in mbufs for TCP and carries segments between TCP and the IPv4 layer. Pools
// put their mbufs on a free queue; m_getnbuf moves one to the in-use queue and m_free takes it off
// again, so each call to either depends on those queues being right. A received packet is checked,
// given one mbuf per buffer and passed to tcp_input, while ip_output turns an mbuf back into a
// packet for ip4_send. Queues, counters and timer deadlines all live in g_m, and of the functions
// here only tcp_tick takes the stack lock itself.
struct Mbufs {
    pktq freeq;
    pktq inuse;
    mbuf_stats stats;
    tcp_mib mib;
    // Set for the whole of a tcp_tick call, including its wait for the lock.
    bool tick_running;
    uint32_t slow_due, fast_due;
};
Mbufs g_m;

// Both periods assume 19200 ticks a second: 9600 / 19200 is 0.5 s and 192 / 19200 is 0.01 s.
constexpr uint32_t kSlowTicks = 9600;   // 500 ms
constexpr uint32_t kFastTicks = 192;    // 10 ms

// Builds the value byte by byte, so any address will do whatever its alignment: bytes 0x12, 0x34
// give 0x1234 on every host.
uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t *p) { return uint32_t(rd16(p)) << 16 | rd16(p + 2); }
void wr16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

}  // namespace

namespace ipstack_internal {
void mbuf_queues_clear() {
    const int32_t hi = g_m.freeq.hiwat;
    // the free queue keeps the pools' mbufs; only in-use bookkeeping restarts
    pktq_clear(&g_m.inuse);
    g_m.freeq.hiwat = hi;
}
// Drops the queue pointers without freeing the mbufs they lead to.
void mbuf_reset_for_tests() { g_m = Mbufs{}; }
}  // namespace ipstack_internal

extern "C" pktq *mbuf_freeq(void) { return &g_m.freeq; }
extern "C" pktq *mbuf_inuseq(void) { return &g_m.inuse; }

extern "C" int mbuf_pool_add(uint32_t buf_size, uint32_t count, mbuf **array_out) {
    *array_out = nullptr;
    // An empty pool is a success with a null array, which mbuf_pool_remove accepts.
    if (count == 0) return 0;
    auto *arr = static_cast<mbuf *>(sys_malloc(sizeof(mbuf) * count));
    if (arr == nullptr) return -1;
    memset(arr, 0, sizeof(mbuf) * count);
    for (uint32_t i = 0; i < count; ++i) {
        arr[i].pool_size = buf_size;
        pktq_put(&g_m.freeq, &arr[i]);
    }
    g_m.freeq.hiwat += int32_t(count);
    *array_out = arr;
    return 0;
}

// None of the array's mbufs may still be in use: the whole array is freed here, and an mbuf left
// on the in-use queue would be a dangling link for dtom and m_free.
extern "C" void mbuf_pool_remove(uint32_t, mbuf *array, uint32_t count) {
    if (array == nullptr) return;
    // the pool's mbufs are all on its reserved list by now (the pool retires
    // only when they are); take any stragglers off the free queue
    for (uint32_t i = 0; i < count; ++i) pktq_remove(&g_m.freeq, &array[i]);
    sys_free(array);
}

// With len 0 the mbuf comes without storage and the caller attaches a packet itself, as m_copy and
// tcp_from_ip4 do. m_len starts at 0 either way, so the caller sets it after filling in the data.
// Null means that no buffer or no mbuf was free, and nothing is kept in that case.
extern "C" mbuf *m_getnbuf(uint32_t type, uint32_t len) {
    if (type < 1 || type > MT_MAX) net_panic("m_getnbuf bad type");
    netbuf *pkt = nullptr;
    if (len > 0) {
        pkt = pk_alloc(len, 1);
        if (pkt == nullptr) return nullptr;
        pkt->total_len = len;
    }
    mbuf *m = static_cast<mbuf *>(pktq_get(&g_m.freeq));
    if (m == nullptr) {
        pk_free(pkt);
        return nullptr;
    }
    --g_pk_stats.free_mbufs;
    // The wipe below would lose pool_size, which is written once, when the pool is added.
    const uint32_t pool_size = m->pool_size;
    memset(m, 0, sizeof *m);
    m->pool_size = pool_size;
    m->m_type = type;
    m->pkt = pkt;
    if (pkt != nullptr) {
        m->m_data = m->m_base = pkt->buf_start;
        m->m_size = pkt->buf_size;
    }
    pktq_put(&g_m.inuse, m);
    return m;
}

extern "C" mbuf *m_free(mbuf *m) {
    if (m == nullptr) return nullptr;
    // An mbuf that is not in use, such as one freed twice, stops the system here before its packet
    // can be released again.
    if (pktq_remove(&g_m.inuse, m) == nullptr) net_panic("m_free: missing");
    // Read before the link is cleared, because m_free_chain continues from the returned value.
    mbuf *next = m->m_next;
    m->m_type = MT_FREE;
    m->m_next = nullptr;
    m->m_len = 0;
    m->m_data = nullptr;
    if (m->pkt != nullptr) pk_free(m->pkt);
    m->pkt = nullptr;
    pool_mbuf_return(m);
    return next;
}

extern "C" void m_free_chain(mbuf *m) {
    while (m != nullptr) m = m_free(m);
}

extern "C" uint32_t m_total_length(const mbuf *m) {
    uint32_t n = 0;
    for (; m != nullptr; m = m->m_next) n += m->m_len;
    return n;
}

// Returns a new chain for len bytes from offset, or null with nothing left allocated. With mbufs
// of 100 and 200 bytes, offset 60 and len 100 give pieces of 40 and 60 bytes. The range must lie
// inside the chain: running off its end while bytes are still wanted panics, though an offset
// beyond the total only answers null.
extern "C" mbuf *m_copy(mbuf *m, uint32_t offset, uint32_t len) {
    if (len == 0 || m_total_length(m) < offset) return nullptr;
    // An offset equal to an mbuf's length moves on to the next one, so offset 100 in a 100-byte
    // mbuf becomes offset 0 of its successor.
    while (m != nullptr && offset >= m->m_len && !(offset == 0 && m->m_len == 0)) {
        offset -= m->m_len;
        m = m->m_next;
    }
    mbuf *head = nullptr, **tail = &head;
    while (len > 0) {
        if (m == nullptr) net_panic("m_copy: bad len");
        const uint32_t n = std::min(len, m->m_len - offset);
        const uint8_t *from = m->m_data + offset;
        // A packet is shared only while it has a single holder and the piece starts on a 4-byte
        // step from the buffer's start. A further copy of a shared packet therefore duplicates the
        // bytes.
        const bool share = m->pkt != nullptr && (from - m->pkt->buf_start) % 4 == 0 && m->pkt->inuse == 1;
        mbuf *c;
        if (share) {
            c = m_getnbuf(m->m_type, 0);
            if (c == nullptr) break;
            c->pkt = m->pkt;
            // Both mbufs will call pk_free on this packet, so the second holder has to be counted.
            ++m->pkt->inuse;
            c->m_base = m->m_base;
            c->m_size = m->m_size;
            c->m_data = const_cast<uint8_t *>(from);
            ++g_m.stats.shares;
            g_m.stats.share_bytes += n;
        } else {
            c = m_getnbuf(m->m_type, n);
            if (c == nullptr) break;
            memcpy(c->m_data, from, n);
            ++g_m.stats.copies;
            g_m.stats.copy_bytes += n;
        }
        c->m_len = n;
        *tail = c;
        tail = &c->m_next;
        len -= n;
        offset = 0;
        m = m->m_next;
    }
    // Bytes are left over only when an allocation failed; the partial copy goes, so callers never
    // see a short one.
    if (len > 0) {
        m_free_chain(head);
        return nullptr;
    }
    return head;
}

// Positive n cuts from the front, negative n from the end. Emptied mbufs stay in the chain with
// length 0. For lengths 100 and 50, n = 120 leaves 0 and 30, while n = -70 leaves 80 and 0.
extern "C" void m_trim(mbuf *m, int32_t n) {
    if (m == nullptr || n == 0) return;
    if (n > 0) {
        uint32_t left = uint32_t(n);
        for (mbuf *c = m; c != nullptr && left > 0; c = c->m_next) {
            const uint32_t k = std::min(left, c->m_len);
            c->m_len -= k;
            c->m_data += k;
            // The packet's own view follows only when this mbuf is the sole holder; a shared
            // packet's fields also serve the other mbuf.
            if (c->pkt != nullptr && c->pkt->inuse == 1) {
                c->pkt->data = c->m_data;
                c->pkt->len = c->m_len;
            }
            left -= k;
        }
        return;
    }
    // Widened before negating, since the lowest int32_t has no positive counterpart in 32 bits.
    const uint32_t cut = uint32_t(-int64_t(n));
    const uint32_t total = m_total_length(m);
    uint32_t keep = total > cut ? total - cut : 0;
    for (mbuf *c = m; c != nullptr; c = c->m_next) {
        const uint32_t k = std::min(keep, c->m_len);
        c->m_len = k;
        keep -= k;
        if (c->pkt != nullptr && c->pkt->inuse == 1) c->pkt->len = k;
    }
}

// Finds the in-use mbuf whose buffer contains the address. If two mbufs share that buffer, the one
// nearer the head of the queue is returned; an address in no buffer panics.
extern "C" mbuf *dtom(const void *address) {
    const auto *a = static_cast<const uint8_t *>(address);
    // Reads each element's first word as the link, so the queue link must stay the first member of
    // mbuf.
    for (void *p = g_m.inuse.head; p != nullptr; p = *static_cast<void **>(p)) {
        mbuf *m = static_cast<mbuf *>(p);
        if (m->pkt != nullptr && a >= m->pkt->buf_start && a < m->pkt->buf_start + m->pkt->buf_size) return m;
    }
    net_panic("dtom");
}

extern "C" void mbuf_stats_get(mbuf_stats *out) {
    if (out != nullptr) *out = g_m.stats;
}

extern "C" void tcp_seg_insque(tcp_seg_link *e, tcp_seg_link *after) {
    e->next = after->next;
    e->prev = after;
    if (after->next != nullptr) after->next->prev = e;
    after->next = e;
}

extern "C" void tcp_seg_remque(tcp_seg_link *e) {
    if (e->next != nullptr) e->next->prev = e->prev;
    if (e->prev != nullptr) e->prev->next = e->next;
    // Cleared links make a second removal of the same element do nothing.
    e->next = e->prev = nullptr;
}

extern "C" tcp_mib *tcp_mib_get(void) { return &g_m.mib; }

// Removes IPv4 options so that the TCP header follows a 20-byte header. With a 24-byte header and
// total length 64, the length field becomes 60 and the header moves up by 4 bytes. Without an mbuf
// only the two header fields change and no bytes move.
extern "C" void ip4_strip_options(uint8_t *ip, mbuf *m) {
    const uint32_t hlen = uint32_t(ip[0] & 0x0F) * 4;
    if (hlen <= 20) return;
    const uint32_t olen = hlen - 20;
    wr16(ip + 2, uint16_t(rd16(ip + 2) - olen));
    ip[0] = uint8_t((ip[0] & 0xF0) | 5);
    if (m == nullptr) return;
    // the fixed header moves up over the options
    memmove(ip + olen, ip, 20);
    // The start of the data moves with the header, so callers must fetch their header pointer
    // again from m_data.
    if (m->m_data == ip) m->m_data += olen;
    m->m_len -= olen;
    if (m->pkt != nullptr) {
        if (m->pkt->data == ip) m->pkt->data += olen;
        m->pkt->len -= olen;
    }
}

// Sums the pseudo-header and len bytes of TCP header and data found at offset. Over a received
// segment with its checksum in place, a correct one gives 0; to create a checksum, the field must
// be zeroed first.
extern "C" uint16_t tcp4_checksum(uint32_t src, uint32_t dst, const netbuf *seg, uint32_t offset,
                                  uint32_t len) {
    uint8_t pseudo[12];
    memcpy(pseudo, &src, 4);
    memcpy(pseudo + 4, &dst, 4);
    pseudo[8] = 0;
    pseudo[9] = 6;
    wr16(pseudo + 10, uint16_t(len));
    const uint32_t seed = cksum(pseudo, 6);
    // the segment: len bytes from offset (the chain may hold more)
    uint32_t have = 0;
    for (const netbuf *b = seg; b != nullptr; b = b->next) have += b->len;
    // When the chain ends exactly with the segment, the whole rest can be summed: 60 bytes held,
    // offset 20, len 40. With 6 bytes of padding, 46 differs from 40 and the loop below is used.
    if (have - (offset < have ? offset : have) == len) return uint16_t(~pk_cksum(seg, seed, offset));
    // a longer chain (padding behind the segment): sum the exact range
    uint64_t s = seed;
    uint8_t piece[256];
    uint32_t done = 0;
    while (done < len) {
        const int32_t n = pkt_chain_read_at(seg, int32_t(offset + done), piece,
                                            int32_t(std::min<uint32_t>(sizeof piece, len - done)));
        if (n <= 0) break;
        if (n % 2 != 0 && done + uint32_t(n) < len) {
            // keep pieces even so word pairs stay aligned
            s += cksum(piece, uint32_t(n - 1) / 2);
            done += uint32_t(n - 1);
            continue;
        }
        s += cksum(piece, uint32_t(n) / 2);
        // A last odd byte counts as the high half of a word padded with zero, so 0xAB adds 0xAB00.
        if (n % 2 != 0) s += uint32_t(piece[n - 1]) << 8;
        done += uint32_t(n);
    }
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return uint16_t(~s);
}

// Takes over pkt whatever the result: each failure releases it, and success hands it to tcp_input
// inside mbufs.
extern "C" int tcp_from_ip4(netbuf *pkt) {
    if (pkt == nullptr) return NET_ERR_BAD_HEADER;
    uint8_t first = 0;
    if (pkt_chain_read_at(pkt, 0, &first, 1) != 1) {
        ++g_m.mib.tcpInErrs;
        pk_free(pkt);
        return NET_ERR_BAD_HEADER;
    }
    const uint32_t ihl = uint32_t(first & 0x0F) * 4;
    uint8_t off = 0;
    if (ihl < 20 || pkt_chain_read_at(pkt, int32_t(ihl + 12), &off, 1) != 1) {
        ++g_m.mib.tcpInErrs;
        pk_free(pkt);
        return NET_ERR_BAD_HEADER;
    }
    // The high four bits count 32-bit words, so 0x80 means a 32-byte TCP header. Both headers must
    // then lie in the first buffer, because later code reads them through plain pointers.
    const uint32_t thl = uint32_t(off >> 4) * 4;
    if (thl < 20 || (pkt->len < ihl + thl && pkt_chain_pullup(&pkt, int32_t(ihl + thl), 0x3F) != 0)) {
        ++g_m.mib.tcpInErrs;
        ++g_m.stats.tcp_pullups;
        pk_free(pkt);
        return NET_ERR_BAD_HEADER;
    }
    mbuf *m = m_getnbuf(MT_DATA, 0);
    if (m == nullptr) {
        pk_free(pkt);
        return NET_ERR_NO_RESOURCE;
    }
    // From here the mbuf owns the packet, so error paths free m and not pkt.
    m->pkt = pkt;
    m->m_base = pkt->buf_start;
    m->m_size = pkt->buf_size;
    m->m_data = pkt->data;
    m->m_len = pkt->len;
    uint8_t *ip = pkt->data;
    if (ihl > 20) ip4_strip_options(ip, m);
    ip = m->m_data;
    const uint32_t total = rd16(ip + 2);
    uint32_t have = 0;
    for (netbuf *b = pkt; b != nullptr; b = b->next) have += b->len;
    if (total < 40 || total > have) {
        ++g_m.mib.tcpInErrs;
        m_free(m);
        return NET_ERR_BAD_HEADER;
    }
    uint32_t src, dst;
    memcpy(&src, ip + 12, 4);
    memcpy(&dst, ip + 16, 4);
    const uint32_t tlen = total - 20;
    // Checked while the netbufs are still linked, as the sum walks the whole chain.
    if (tcp4_checksum(src, dst, pkt, 20, tlen) != 0) {
        ++g_m.mib.tcpInErrs;
        ++g_m.stats.tcp_cksum_fails;
        m_free(m);
        return NET_ERR_BAD_HEADER;
    }
    pkt->total_len = pkt->len;
    // The IPv4 length field now holds the TCP length alone: a 1500-byte datagram passes on 1480.
    wr16(ip + 2, uint16_t(tlen));
    mbuf *tail = m;
    for (netbuf *b = pkt->next; b != nullptr; b = b->next) {
        mbuf *w = m_getnbuf(MT_DATA, 0);
        if (w == nullptr) {
            // the packet goes with the first mbuf; the wrappers made hold
            // no storage yet
            for (mbuf *c = m->m_next; c != nullptr;) {
                mbuf *n = c->m_next;
                c->pkt = nullptr;
                c->m_next = nullptr;
                m_free(c);
                c = n;
            }
            m->m_next = nullptr;
            m_free(m);
            return NET_ERR_NO_RESOURCE;
        }
        w->m_base = b->buf_start;
        w->m_size = b->buf_size;
        w->m_data = b->data;
        w->m_len = b->len;
        tail->m_next = w;
        tail = w;
    }
    // each wrapper owns its netbuf from here on: split the chain
    for (mbuf *c = m->m_next, *prev = m; c != nullptr; prev = c, c = c->m_next) {
        netbuf *b = prev->pkt->next;
        prev->pkt->next = nullptr;
        b->prev = nullptr;
        c->pkt = b;
    }
    ++g_m.mib.tcpInSegs;
    return tcp_input(m, pkt->net);
}

// Expects the complete segment in this one mbuf, with a 20-byte IPv4 header at m_data and the TCP
// header right behind it. Once past the first check, the mbuf is used up whatever the result.
extern "C" int ip_output(mbuf *m, void *options) {
    if (m == nullptr || m->pkt == nullptr) return NET_ERR_NOBODY;
    if (m->m_type == MT_FREE) net_panic("ip_output m->m_type == MT_FREE");
    netbuf *pkt = m->pkt;
    if (options != nullptr) pkt->options = options;
    uint8_t *ip = m->m_data;
    memcpy(&pkt->fhost, ip + 16, 4);
    ip[0] = 0x45;
    const uint32_t total = m->m_len;
    wr16(ip + 2, uint16_t(total));
    pkt->data = ip;
    pkt->len = pkt->total_len = total;
    uint32_t src, dst;
    memcpy(&src, ip + 12, 4);
    memcpy(&dst, ip + 16, 4);
    // The field must be zero while the sum is made, or its old content would be counted.
    ip[20 + 16] = ip[20 + 17] = 0;
    wr16(ip + 20 + 16, tcp4_checksum(src, dst, pkt, 20, total - 20));
    pkt->data += 20;
    pkt->len -= 20;
    pkt->total_len -= 20;   // the IPv4 send puts the header back and counts it again
    ++g_m.mib.tcpOutSegs;
    const int rc = ip4_send(pkt, 6);
    // The packet was handed to ip4_send, so it is detached before m_free could release it a second
    // time.
    m->pkt = nullptr;
    m_free(m);
    // Running out of resources is reported as 0, like a segment that was sent; other errors and
    // NET_QUEUED reach the caller.
    if (rc == NET_QUEUED || (rc < 0 && rc != NET_ERR_NO_RESOURCE)) return rc;
    return 0;
}

extern "C" void tcp_tick(void) {
    if (g_m.tick_running) return;
    g_m.tick_running = true;
    if (net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER) == 0) {
        // Read after the lock is held, so time spent waiting for it counts.
        const uint32_t now = stack_ticks();
        if (stack_ticks_due(g_m.slow_due, now)) {
            tcp_slowtimo();
            // Counted from now and not from the missed deadline: if 10000 was due and the tick
            // comes at 30000, the timer runs once and is next due at 39600.
            g_m.slow_due = now + kSlowTicks;
        }
        if (stack_ticks_due(g_m.fast_due, now)) {
            tcp_fasttimo(now - g_m.fast_due);
            g_m.fast_due = now + kFastTicks;
        }
        net_resource_unlock(NET_LOCK_STACK);
    }
    g_m.tick_running = false;
}

// Passes the error to TCP or UDP according to the quoted protocol, and frees pkt in every case.
// Messages with code 4 or with too short a quote are not reported.
extern "C" void tcp_notify_unreachable(netbuf *pkt, const uint8_t *icmp, uint32_t icmp_len) {
    // icmp: type, code, checksum, unused word, then the quoted IPv4 header
    // and at least 8 bytes of its payload
    if (icmp != nullptr && icmp_len >= 8 + 20 + 8 && icmp[1] != 4) {
        const uint8_t *q = icmp + 8;
        const uint32_t qhl = uint32_t(q[0] & 0x0F) * 4;
        // Quoted options push the ports back, so the length is tested again: a 24-byte quoted
        // header needs 40 bytes in all, not 36.
        if (qhl >= 20 && icmp_len >= 8 + qhl + 8) {
            uint32_t src, dst;
            memcpy(&src, q + 12, 4);
            memcpy(&dst, q + 16, 4);
            const uint16_t sport = rd16(q + qhl), dport = rd16(q + qhl + 2);
            if (q[9] == 6) {
                tcp_icmp_quote t{};
                t.family = SO_AF_INET;
                t.type = icmp[0];
                t.code = icmp[1];
                t.src = src;
                t.dst = dst;
                t.sport = sport;
                t.dport = dport;
                // The sequence number ends at the eighth payload byte, the last one the length
                // test guarantees.
                t.seq = rd32(q + qhl + 4);
                tcp_icmp_error(&t);
            }
            if (q[9] == 17) udp_unreach(src, dst, sport, dport);
        }
    }
    pk_free(pkt);
}

extern "C" void tcp_globals_init(void) {
    socket_list_clear();
    g_m.mib = tcp_mib{};
    g_m.mib.tcpRtoAlgorithm = 5;
    g_m.mib.tcpRtoMin = 1000;
    g_m.mib.tcpRtoMax = 64000;
    g_m.mib.tcpMaxConn = -1;
    tcp_connections_clear();
    // Both deadlines restart from the current clock, so none is left from an earlier run.
    g_m.slow_due = g_m.fast_due = stack_ticks();
}
