// TCP output: whether a connection should send now, one segment at a time
// (header, options, data copied from the send buffer) to the IPv4 or IPv6
// output; bare resets and keep-alive probes; the options of our segments;
// the peer's selective acknowledgements and the holes they leave.
#include <string.h>

#include <utility>

#include "ip4.h"
#include "ip6.h"
#include "tcp_internal.h"

namespace tcpi {

namespace {

// Turns a connection's state into TCP segments. tcp_output loops: a pass works out from the
// sequence numbers, the windows and the send buffer how much may go, decides whether that is worth
// a segment, builds it and passes it to send_segment for the IP layer. tcp_sack_update turns the
// peer's SACK blocks into holes and raises TF_SACK_CHANGED; the next tcp_output then resends holes
// instead of new data, and the rexmit list keeps a start from being resent twice. tcp_respond
// shares the buffer and sending helpers but leaves the control block unchanged. tcp_sack_blocks
// reports our own out-of-order data to the peer.
constexpr uint32_t kHeadroom = 32;   // room for the link header in front of ours

// Indexed by connection state, so the order must match the state enum. CLOSED answers with a
// reset, and the three states that have our FIN outstanding (FIN_WAIT_1, CLOSING, LAST_ACK) carry
// kFin until tcp_output masks it out.
const uint8_t kOutFlags[11] = {kRst | kAck, 0, kSyn, kSyn | kAck, kAck, kAck, kFin | kAck, kFin | kAck, kFin | kAck, kAck, kAck};

uint32_t minu(uint32_t a, uint32_t b) { return a < b ? a : b; }


// A free packet buffer of at least len bytes behind our headroom, its data
// at the IP header's place.
netbuf *segment_buffer(uint32_t len) {
    // The length asked for includes the headroom, but len and total_len leave it out, so a lower
    // layer can step back to put its header in front.
    netbuf *b = pk_alloc(len + kHeadroom, 1);
    if (b == nullptr) return nullptr;
    b->data = b->buf_start + kHeadroom;
    b->len = b->total_len = len;
    return b;
}

// Sends a segment whose TCP header and data start at tcp (tcp_len bytes),
// in a buffer that has the IPv4 or IPv6 header's room in front of it.
int send_segment(uint16_t family, netbuf *pkt, uint32_t src4, uint32_t dst4, const uint8_t *src6, const uint8_t *dst6,
                 netif *ifp, uint32_t tcp_len) {
    uint8_t *ip = pkt->data;
    if (family == SO_AF_INET) {
        // Only the protocol (6, TCP) and the addresses are filled in here; the other IPv4 header
        // bytes go to ip_output as zero.
        memset(ip, 0, 20);
        ip[9] = 6;
        memcpy(ip + 12, &src4, 4);
        memcpy(ip + 16, &dst4, 4);
        mbuf *m = m_getnbuf(MT_HEADER, 0);
        // The packet buffer belongs to this function until it is attached to the mbuf, so it has
        // to be freed here when no mbuf is to be had.
        if (m == nullptr) {
            pk_free(pkt);
            return NET_ERR_NO_RESOURCE;
        }
        m->pkt = pkt;
        m->m_base = pkt->buf_start;
        m->m_size = pkt->buf_size;
        m->m_data = ip;
        m->m_len = 20 + tcp_len;
        ++counts().seg_out;
        return ip_output(m, nullptr);
    }
    // tcp6_send
    memset(ip, 0, 40);
    ip[0] = 0x60;
    wr16(ip + 4, uint16_t(tcp_len));
    ip[6] = 6;
    ip[7] = 64;
    memcpy(ip + 8, src6, 16);
    memcpy(ip + 24, dst6, 16);
    uint8_t *tcp = ip + 40;
    // The IPv6 checksum also covers a pseudo-header: both addresses, the TCP length and the
    // protocol number 6. The checksum field itself must be zero while the segment is summed.
    uint32_t sum = sum16(src6, 16, 0);
    sum = sum16(dst6, 16, sum);
    sum += tcp_len + 6;
    tcp[16] = tcp[17] = 0;
    sum = sum16(tcp, tcp_len, sum);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    wr16(tcp + 16, uint16_t(~sum));
    pkt->net = ifp;
    pkt->flags &= uint16_t(~(NB_LL_BROADCAST | NB_LL_MULTICAST));
    ++counts().seg_out;
    ++tcp_mib_get()->tcpOutSegs;
    const int rc = ip6_send(pkt, IP6_SEND_LENGTH);
    if (rc == NET_QUEUED) return 0;
    return rc;
}

bool in_rexmit_list(const tcp_ctl *tp, uint32_t start) {
    for (uint32_t i = 0; i < tp->n_rexmit; ++i)
        if (tp->rexmit[i] == start) return true;
    return false;
}

// Adds a resent hole start to the sorted list; false when it is full.
bool rexmit_add(tcp_ctl *tp, uint32_t start) {
    // The list is kept in sequence order by shifting larger starts up: adding 200 to 100, 300
    // moves 300 one place and puts 200 between them. rexmit_high follows the largest start, which
    // gives tcp_output a quick test before it searches the list.
    if (tp->n_rexmit >= 32) return false;
    uint32_t i = tp->n_rexmit;
    while (i > 0 && seq_gt(tp->rexmit[i - 1], start)) {
        tp->rexmit[i] = tp->rexmit[i - 1];
        --i;
    }
    tp->rexmit[i] = start;
    ++tp->n_rexmit;
    if (tp->n_rexmit == 1 || seq_gt(start, tp->rexmit_high)) tp->rexmit_high = start;
    return true;
}

// The SACK option for our segment from the reassembly queue.
uint32_t tcp_sack_blocks(tcp_ctl *tp, uint8_t *opt, uint32_t room) {
    // A block needs 2 bytes of option header and 8 of edges, hence the minimum of 10. The walk
    // below relies on the reassembly queue being in sequence order.
    if (tp->reass.next == &tp->reass || room < 10) return 0;
    uint32_t left[6], right[6], n = 0;
    // each recent start's contiguous run of queued data, newest first
    uint32_t kept = 0;
    for (uint32_t i = 0; i < tp->n_recent; ++i) {
        const uint32_t start = tp->recent[i];
        bool found = false;
        uint32_t l = 0, r = 0;
        for (tcp_seg_link *e = tp->reass.next; e != &tp->reass; e = e->next) {
            const auto *s = reinterpret_cast<const tcp_reass_seg *>(e);
            if (!found) {
                // Finds the queued segment that holds this start, then widens the run both ways
                // while segments touch. With 100-200, 200-300 and 400-500 queued, a start of 200
                // gives the block 100-300.
                if (seq_leq(s->seq, start) && seq_lt(start, s->seq + s->len)) {
                    found = true;
                    l = s->seq;
                    r = s->seq + s->len;
                    // extend left over contiguous predecessors
                    for (tcp_seg_link *p = e->prev; p != &tp->reass; p = p->prev) {
                        const auto *ps = reinterpret_cast<const tcp_reass_seg *>(p);
                        if (ps->seq + ps->len != l) break;
                        l = ps->seq;
                    }
                }
            } else if (s->seq == r) {
                r += s->len;
            } else {
                break;
            }
        }
        if (!found) continue;
        // Starts whose data is no longer queued are dropped by compacting the array in place; kept
        // never passes i, so no unread entry is overwritten.
        tp->recent[kept++] = start;
        bool inside = false;
        // Two recent starts can lie in the same run; the second would repeat a block, so it is
        // left out.
        for (uint32_t k = 0; k < n; ++k)
            if (seq_leq(left[k], l) && seq_geq(right[k], r)) inside = true;
        if (!inside && n < 6) {
            left[n] = l;
            right[n] = r;
            ++n;
        }
    }
    tp->n_recent = kept;
    // With all 40 option bytes free this gives (40 - 2) / 8 = 4 blocks, 34 bytes in all, which the
    // caller pads to 36.
    uint32_t max_blocks = (room - 2) / 8;
    if (max_blocks > 4) max_blocks = 4;
    if (n > max_blocks) n = max_blocks;
    if (n == 0) return 0;
    opt[0] = 5;
    opt[1] = uint8_t(2 + 8 * n);
    for (uint32_t k = 0; k < n; ++k) {
        wr32(opt + 2 + 8 * k, left[k]);
        wr32(opt + 6 + 8 * k, right[k]);
    }
    return 2 + 8 * n;
}

}  // namespace

// Carries gather in the upper half of the 32-bit sum and the caller folds them, so sums can be
// chained from piece to piece as long as each piece but the last has an even length. An odd last
// byte counts as the high half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402.
uint32_t sum16(const uint8_t *p, uint32_t len, uint32_t sum) {
    for (uint32_t i = 0; i + 1 < len; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (len & 1) sum += uint32_t(p[len - 1]) << 8;
    return sum;
}

// Writes the options without padding to a multiple of four, which tcp_output does. The MSS goes on
// each SYN. SACK-permitted and window scale are offered on our first SYN if the socket wants them,
// but on a SYN-ACK only if the peer offered them too. Other segments carry SACK blocks when some
// are due.
uint32_t tcp_build_options(tcp_ctl *tp, uint8_t *opt, uint8_t flags) {
    if (tp->flags & TF_NOOPT) return 0;
    const socket *so = tp->so;
    uint32_t n = 0;
    if (flags & kSyn) {
        const uint16_t mss = tcp_seg_size(tp);
        opt[n++] = 2;
        opt[n++] = 4;
        wr16(opt + n, mss);
        n += 2;
        if ((so->options & SO_OPT_SACK) && ((flags & kAck) == 0 || tp->peer_sack_ok)) {
            opt[n++] = 4;
            opt[n++] = 2;
        }
        if ((so->options & SO_OPT_WSCALE) && ((flags & kAck) == 0 || tp->peer_wscale)) {
            opt[n++] = 3;
            opt[n++] = 3;
            opt[n++] = tp->request_r_scale;
            if ((flags & kAck) == 0) opt[n++] = 1;
        }
    } else if ((tp->flags & TF_SACK) && (tp->flags & TF_SACK_BLOCKS) && (so->options & SO_OPT_SACK)) {
        n += tcp_sack_blocks(tp, opt + n, 40 - n);
    }
    return n;
}

// Returns 0 both when segments went out and when there was nothing worth sending. Sequence numbers
// and timers are updated before the segment is handed down, so a segment lost on the way is
// recovered like one lost in the network.
int tcp_output(tcp_ctl *tp) {
    if (tp == nullptr || tp->so == nullptr) return SOE_NOTSOCK;
    socket *so = tp->so;
    const bool hole_mode = (so->options & SO_OPT_SACK) && (tp->flags & TF_SACK) && (tp->flags & TF_SACK_CHANGED);
    // Resending holes moves snd_nxt backwards; this copy lets normal sending resume where it was
    // once the holes are done.
    uint32_t saved_nxt = tp->snd_nxt;
    uint32_t hole_i = 0;
    if (hole_mode) tp->flags &= uint16_t(~TF_SACK_CHANGED);
    // Taken once before the loop: true when nothing was in flight on entry, which lets a small
    // last piece go out at once.
    const bool idle = tp->snd_max == tp->snd_una;
    for (;;) {
        if (seq_lt(tp->snd_nxt, tp->snd_una)) tp->snd_nxt = tp->snd_una;
        uint32_t off = tp->snd_nxt - tp->snd_una;
        uint32_t win = tp->snd_wnd;
        // A congestion window below the peer's window is rounded down to a multiple of four: 1463
        // allows 1460 bytes.
        if (tp->cwnd < win) win = tp->cwnd & ~3u;
        if (tp->force) {
            // A forced send against a closed window pretends that one byte fits, which makes the
            // window probe. If the window is open no probe is needed, so its timer and the backoff
            // are reset.
            if (win == 0)
                win = 1;
            else {
                tp->timer[TCPT_PROBE] = 0;
                tp->rxtshift = 0;
            }
        }
        uint8_t flags = tp->state >= 0 && tp->state <= TIME_WAIT ? kOutFlags[tp->state] : 0;
        // the SYN counts in the sequence space but is not in the buffer
        const uint32_t syn_off = (tp->state == SYN_SENT || tp->state == SYN_RECEIVED) ? 1 : 0;
        // After our SYN has been sent snd_nxt is one past snd_una though the buffer has given up
        // no byte, so the offset is corrected from 1 to 0.
        if (syn_off && off > 0) --off;
        int64_t len;
        uint32_t hole_end = 0;
        if (hole_mode) {
            bool found = false;
            while (hole_i < 7) {
                const uint32_t s = tp->hole_start[hole_i], e = tp->hole_end[hole_i];
                if (s == e) {
                    ++hole_i;
                    continue;
                }
                // A hole that starts below snd_una has been acknowledged since, and one beyond the
                // buffered data has nothing to resend; both slots are emptied.
                if (seq_lt(s, tp->snd_una) || seq_geq(s, tp->snd_una + so->snd.cc)) {
                    tp->hole_start[hole_i] = tp->hole_end[hole_i] = 0;
                    ++hole_i;
                    continue;
                }
                // tcp_sack_update rebuilds the holes from each option, so a start that was already
                // resent can turn up again; it is skipped here.
                if ((tp->n_rexmit > 0 && s == tp->rexmit_high) || in_rexmit_list(tp, s)) {
                    ++hole_i;
                    continue;
                }
                if (!rexmit_add(tp, s)) return SOE_OTHER + 2;   // 31: the list is full
                tp->snd_nxt = s;
                hole_end = e;
                found = true;
                break;
            }
            if (!found) {
                if (seq_gt(saved_nxt, tp->snd_nxt)) tp->snd_nxt = saved_nxt;
                return 0;
            }
            off = tp->snd_nxt - tp->snd_una;
            len = int64_t(minu(hole_end - tp->snd_nxt, win));
            // A FIN does not go out with a resent hole; it is left to an ordinary pass.
            flags &= uint8_t(~kFin);
        } else {
            // the window counts from SND.UNA: what is in flight uses it
            len = int64_t(minu(so->snd.cc, win)) - int64_t(off);
        }
        if (syn_off) len = 0;   // no data with our SYN
        if (flags & kSyn) {
            // Only the opening side's first SYN picks the interface. The route must be known
            // before the segment size is worked out, since the MSS option in this SYN and the IPv4
            // pcb_mss depend on it.
            if (tp->family == SO_AF_INET && (flags & kAck) == 0) {
                uint32_t nh = 0;
                netif *ifp = ip_route_for(tp->fhost, &nh);
                if (ifp == nullptr) return SOE_ADDRNOTAVAIL;
                tp->ifp = ifp;
                if (ifp->mtu > ifp->lnh) tp->pcb_mss = uint32_t(ifp->mtu - ifp->lnh);
                tp->maxseg = tcp_seg_size(tp);
            } else if (tp->family == SO_AF_INET6 && (flags & kAck) == 0) {
                netbuf probe{};
                uint8_t hop[16];
                if (tp->ifp == nullptr && ip6_route(&probe, tp->fhost6, hop) == 0) tp->ifp = probe.net;
                tp->maxseg = tcp_seg_size(tp);
            }
        }
        if (tp->maxseg == 0) tp->maxseg = tcp_seg_size(tp);
        uint8_t opt[40];
        uint32_t optlen = 0;
        if ((flags & kSyn) || (tp->flags & TF_SACK_BLOCKS)) optlen = tcp_build_options(tp, opt, flags);
        while (optlen & 3) opt[optlen++] = 0;
        if (len < 0) {
            len = 0;
            // With the window fully closed, retransmission stops and sending goes back to the
            // first unacknowledged byte. The stopped timer is what allows the probe timer to be
            // started further down.
            if (win == 0) {
                tp->rxt_timer = 0;
                tp->snd_nxt = tp->snd_una;
                off = 0;
            }
        }
        bool more = false;
        if (len > tp->maxseg) {
            len = tp->maxseg;
            more = true;
        }
        // a segment fits one buffer
        const uint32_t hdr = (tp->family == SO_AF_INET ? 20u : 40u) + 20u + optlen;
        const uint32_t biggest = pk_largest_free_size();
        // Shortens the data so that headers, headroom and data fit one buffer: with 1500 bytes as
        // the largest free size and IPv4 without options, 1500 - 40 - 32 leaves 1428. The rest
        // goes in a later pass.
        if (biggest > hdr + kHeadroom && uint64_t(len) + hdr + kHeadroom > biggest) {
            len = int64_t(biggest - hdr - kHeadroom);
            more = true;
        }
        // The FIN comes after the last data byte, so it must wait for the segment that empties the
        // buffer.
        if ((flags & kFin) && off + uint32_t(len) < so->snd.cc) flags &= uint8_t(~kFin);
        // a FIN already sent and acknowledged is not sent again
        if ((flags & kFin) && (tp->flags & TF_SENTFIN) && tp->snd_nxt == tp->snd_max && seq_gt(tp->snd_una, tp->snd_max - 1))
            flags &= uint8_t(~kFin);

        // the window we would advertise
        uint32_t rwin = rcv_space(so);
        // Less than a quarter of the buffer and less than a segment is advertised as 0, so the
        // peer isn't drawn into sending tiny segments. The last step comes after that and never
        // takes back window already promised: with 1000 bytes free and 1200 still promised, 1200
        // is advertised.
        if (rwin < so->rcv.hiwat / 4 && rwin < tp->maxseg) rwin = 0;
        if (rwin > kMaxWindow) rwin = kMaxWindow;
        if (int32_t(rwin) < int32_t(tp->rcv_adv - tp->rcv_nxt)) rwin = tp->rcv_adv - tp->rcv_nxt;

        bool send = false;
        if ((flags & kFin) && !((tp->flags & TF_SENTFIN) && tp->snd_nxt == tp->snd_max)) send = true;
        if (tp->flags & TF_ACKNOW) send = true;
        if (flags & (kSyn | kRst)) send = true;
        if (seq_gt(tp->snd_up, tp->snd_una) && seq_geq(tp->snd_up, tp->snd_nxt) && len > 0) send = true;
        // Small data waits while earlier data is unacknowledged, unless one of these tests lets it
        // go. With a maxseg of 1460 the first passes from 487 bytes up; the second sends the
        // buffer's last piece if the connection was idle or TF_NODELAY is set; data below snd_max
        // is a retransmission and doesn't wait.
        if (!send && len > 0 && off < so->snd.cc) {
            if (uint32_t(len) > tp->maxseg / 3u) send = true;
            if ((idle || (tp->flags & TF_NODELAY)) && off + uint32_t(len) >= so->snd.cc) send = true;
            if (tp->force) send = true;
            if (uint32_t(len) >= tp->max_sndwnd / 2 && tp->max_sndwnd > 0) send = true;
            if (seq_lt(tp->snd_nxt, tp->snd_max)) send = true;
            if (hole_mode) send = true;
        }
        if (!send && rwin > 0 && (so->state & SS_CANTRCVMORE) == 0) {
            // Counts only window beyond what the peer already knows of. Growth of two segments or
            // 35% of the receive buffer earns a segment of its own: with a maxseg of 1460, 2920
            // bytes are enough.
            const int64_t adv = int64_t(rwin) - int64_t(tp->rcv_adv - tp->rcv_nxt);
            if (adv >= int64_t(2) * tp->maxseg || adv * 100 >= int64_t(so->rcv.hiwat) * 35) send = true;
        }
        if (!send) {
            // Data is waiting but neither timer runs, so nothing would wake the connection if the
            // peer's window update got lost. The probe timer is started to prevent that stall.
            if (so->snd.cc > 0 && tp->rxt_timer == 0 && tp->timer[TCPT_PROBE] == 0 && tp->state >= ESTABLISHED) {
                tp->rxtshift = 0;
                tp->probe_shift = 0;
                tp->timer[TCPT_PROBE] = kBackoff[tp->probe_shift] * 2;
            }
            return 0;
        }
        // tcp_build_segment: only while 3 packet buffers are free; out of
        // them, tcp_shrink_window.
        if (pk_free_count() < 3) {
            ++counts().no_buffer;
            tp->cwnd = tp->maxseg;
            return NET_ERR_NO_BUFFER;
        }
        // a resent FIN keeps its sequence number
        if ((flags & kFin) && (tp->flags & TF_SENTFIN) && tp->snd_nxt == tp->snd_max) --tp->snd_nxt;
        const uint32_t seg_len = uint32_t(len);
        netbuf *pkt = segment_buffer(hdr + seg_len);
        if (pkt == nullptr) {
            ++counts().no_buffer;
            tp->cwnd = tp->maxseg;
            return NET_ERR_NO_BUFFER;
        }
        uint8_t *tcp = pkt->data + (tp->family == SO_AF_INET ? 20 : 40);
        memset(tcp, 0, 20);
        wr16(tcp, tp->lport);
        wr16(tcp + 2, tp->fport);
        wr32(tcp + 4, (flags & kSyn) ? tp->iss : tp->snd_nxt);
        wr32(tcp + 8, tp->rcv_nxt);
        memcpy(tcp + 20, opt, optlen);
        // The header length is kept in 32-bit words in the upper four bits, which is why the
        // options had to be padded: 12 bytes of options give 32 / 4 = 8, stored as 0x80.
        tcp[12] = uint8_t(((20 + optlen) / 4) << 4);
        // The data is copied and stays in the send buffer, so it can be resent until it is
        // acknowledged.
        if (seg_len > 0) sbs_read(&so->snd, off, tcp + 20 + optlen, seg_len);
        if (seg_len > 0 && off + seg_len == so->snd.cc) flags |= kPsh;
        if (seq_gt(tp->snd_up, tp->snd_nxt)) {
            wr16(tcp + 18, uint16_t(tp->snd_up - tp->snd_nxt));
            flags |= kUrg;
        } else {
            // With no urgent data ahead, the urgent pointer is dragged along with snd_una; left
            // behind, it would seem to lie ahead again once the sequence numbers had moved on by
            // half their range.
            tp->snd_up = tp->snd_una;
        }
        if (flags & kRst) flags &= uint8_t(~(kSyn | kFin | kPsh | kUrg));
        tcp[13] = flags;
        wr16(tcp + 14, uint16_t(rwin));
        if (tp->rcv_nxt == tp->rcv_adv && tp->n_arrivals > 0) tp->n_arrivals = 0;
        if (tp->state == CLOSED) ++tcp_mib_get()->tcpOutRsts;
        if (seg_len > 0 && seq_lt(tp->snd_nxt, tp->snd_max)) ++tcp_mib_get()->tcpRetransSegs;

        // sequence state
        const uint32_t start = tp->snd_nxt;
        // A probe into a closed window raises snd_max to cover its byte but leaves snd_nxt alone,
        // so the same byte is tried again: a probe at 5000 gives a snd_max of 5001 and a snd_nxt
        // still at 5000.
        if (tp->force && seg_len > 0 && tp->snd_wnd == 0) {
            if (seq_gt(tp->snd_nxt + seg_len, tp->snd_max)) tp->snd_max = tp->snd_nxt + seg_len;
        } else if ((flags & kRst) == 0) {
            if (flags & kSyn) tp->snd_nxt = tp->iss;
            // SYN and FIN take one sequence number each: 100 bytes with a FIN sent from 5000 move
            // snd_nxt to 5101.
            tp->snd_nxt += seg_len + ((flags & kSyn) ? 1 : 0) + ((flags & kFin) ? 1 : 0);
            if (flags & kFin) tp->flags |= TF_SENTFIN;
            if (seq_gt(tp->snd_nxt, tp->snd_max)) {
                tp->snd_max = tp->snd_nxt;
                // One round trip is timed at a time, and only for sequence numbers sent for the
                // first time, as an acknowledgement of resent data can't be matched to one
                // sending. A start of 0 means no timing is running, so a clock reading of 0 is
                // stored as 1.
                if (tp->rtt_start == 0) {
                    tp->rtt_start = stack_ticks() != 0 ? stack_ticks() : 1;
                    tp->rtseq = start;
                }
            }
            // The retransmission and probe timers take turns: starting the first stops the second
            // and clears the backoff it may have left.
            if (tp->rxt_timer == 0 && tp->snd_nxt != tp->snd_una) {
                tp->rxt_timer = tp->rxtcur;
                if (tp->timer[TCPT_PROBE] != 0) {
                    tp->timer[TCPT_PROBE] = 0;
                    tp->rxtshift = 0;
                }
            }
        }
        if (seg_len > 0 && tp->state >= ESTABLISHED && tp->t_ot != 0 && tp->ot_armed == 1) {
            // The limit is in seconds and the stack clock in ticks: a t_ot of 30 ends 576000 ticks
            // from now. Clearing ot_armed keeps later segments from pushing the end back.
            tp->ot_expiry = stack_ticks() + uint32_t(tp->t_ot) * kTicksPerSec;
            if (tp->ot_expiry == 0) tp->ot_expiry = 1;
            tp->ot_armed = 0;
        }
        const uint32_t tcp_len = 20 + optlen + seg_len;
        const int rc = send_segment(tp->family, pkt, tp->lhost, tp->fhost, tp->lhost6, tp->fhost6, tp->ifp, tcp_len);
        if (rc == NET_QUEUED) return 0;
        if (rc == NET_ERR_NO_BUFFER) {
            tp->cwnd = tp->maxseg;
            return rc;
        }
        // NET_ERR_NO_RESOURCE is passed over as if the segment had gone out, because the sequence
        // state already counts it as sent.
        if (rc < 0 && rc != NET_ERR_NO_RESOURCE) return rc;
        if (hole_mode) {
            // The hole shrinks from the left by what was sent, and its new start is handled as a
            // fresh one in the next pass. With a maxseg of 1460 and window to spare, a hole
            // 1000-4000 goes out from 1000, 2460 and 3920.
            tp->hole_start[hole_i] = tp->snd_nxt;
            if (seq_geq(tp->snd_nxt, hole_end)) {
                tp->hole_start[hole_i] = tp->hole_end[hole_i] = 0;
                ++hole_i;
            }
        }
        // Each segment carries the current acknowledgement and window, so whatever was owed to the
        // peer is now settled. rcv_adv only moves forward, as it records the furthest edge
        // promised.
        tp->last_ack_sent = tp->rcv_nxt;
        tp->delack_count = tp->delack_ticks;
        if (seq_gt(tp->rcv_nxt + rwin, tp->rcv_adv)) tp->rcv_adv = tp->rcv_nxt + rwin;
        tp->flags &= uint16_t(~(TF_ACKNOW | TF_DELACK | TF_SACK_BLOCKS));
        if (!more && !hole_mode) return 0;
        if (tp->snd_max - tp->snd_una > tp->cwnd && !hole_mode) return 0;
    }
}

// When a is given, the segment answers a received one and its addresses are swapped; without it,
// tp must be set and supplies them. With no tp the window is 0. A keep-alive carries one zero byte
// of data. If no buffer is free the segment is dropped silently.
void tcp_respond(tcp_ctl *tp, const seg_addrs *a, uint16_t sport, uint16_t dport, uint32_t ack, uint32_t seq,
                 uint8_t flags, bool keepalive) {
    const uint16_t family = a != nullptr ? a->family : tp->family;
    const uint32_t iphdr = family == SO_AF_INET ? 20 : 40;
    netbuf *pkt = segment_buffer(iphdr + 20 + (keepalive ? 1 : 0));
    if (pkt == nullptr) return;
    uint8_t *tcp = pkt->data + iphdr;
    memset(tcp, 0, 20 + (keepalive ? 1 : 0));
    wr16(tcp, sport);
    wr16(tcp + 2, dport);
    wr32(tcp + 4, seq);
    wr32(tcp + 8, ack);
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    uint32_t win = tp != nullptr ? rcv_space(tp->so) : 0;
    if (win > kMaxWindow) win = kMaxWindow;
    wr16(tcp + 14, uint16_t(win));
    if (flags & kRst) {
        ++counts().resets_sent;
        ++tcp_mib_get()->tcpOutRsts;
    }
    if (a != nullptr)
        send_segment(family, pkt, a->dst, a->src, a->dst6, a->src6, tp != nullptr ? tp->ifp : nullptr,
                     20 + (keepalive ? 1 : 0));
    else
        send_segment(family, pkt, tp->lhost, tp->fhost, tp->lhost6, tp->fhost6, tp->ifp, 20 + (keepalive ? 1 : 0));
}

// opt points at the first block, past the option's kind and length bytes, and len counts block
// bytes only. The holes are rebuilt from scratch on each call.
void tcp_sack_update(tcp_ctl *tp, const uint8_t *opt, uint32_t len, uint32_t ack) {
    uint32_t n = len / 8;
    if (n > 7) n = 7;
    uint32_t l[7], r[7], k = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t left = rd32(opt + 8 * i), right = rd32(opt + 8 * i + 4);
        // Drops blocks that are empty or reversed, that claim data never sent, or that lie wholly
        // at or below the acknowledgement.
        if (seq_lt(left, tp->snd_max) && seq_leq(right, tp->snd_max) && seq_gt(right, ack) && seq_lt(left, right)) {
            l[k] = left;
            r[k] = right;
            ++k;
        }
    }
    // by left edge
    for (uint32_t i = 1; i < k; ++i)
        for (uint32_t j = i; j > 0 && seq_lt(l[j], l[j - 1]); --j) {
            std::swap(l[j], l[j - 1]);
            std::swap(r[j], r[j - 1]);
        }
    // Walks the sorted blocks and notes each gap before the next one. An ack of 1000 with blocks
    // 2000-2500 and 3000-4000 gives the holes 1000-2000 and 2500-3000. Data after the last block
    // is not counted as lost. Overlapping blocks leave no gap, since edge only moves forward.
    uint32_t edge = ack, slot = 0;
    for (uint32_t i = 0; i < k && slot < 7; ++i) {
        if (seq_lt(edge, l[i])) {
            tp->hole_start[slot] = edge;
            tp->hole_end[slot] = l[i];
            ++slot;
        }
        if (seq_gt(r[i], edge)) edge = r[i];
    }
    // Equal start and end mark a slot as empty, which tcp_output relies on to skip it.
    for (; slot < 7; ++slot) tp->hole_start[slot] = tp->hole_end[slot] = 0;
    // A changed left edge in the first block is taken as news from the peer. Only then is the
    // retransmission interval set back to its base of 3 s and a hole pass requested; an option
    // with the same first edge just refreshes the holes.
    if (k > 0 && n > 0 && rd32(opt) != tp->sack_first) {
        tp->sack_first = rd32(opt);
        tp->timer[TCPT_PROBE] = 0;
        tp->rxtcur = kRexmtBase;
        tp->flags |= TF_SACK_CHANGED;
    }
}

}  // namespace tcpi
