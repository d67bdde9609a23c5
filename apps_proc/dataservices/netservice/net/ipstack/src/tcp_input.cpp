// TCP input: header checks, the connection's look-up, new connections on
// listeners, the state machine with its trims and acknowledgements,
// delivery to the socket's receive buffer with out-of-order reassembly,
// the options (segment size, window scale, selective acknowledgement) and
// urgent data. Segments from IPv4 arrive as mbuf chains, from IPv6 as
// packets; both are read as one flat copy.
#include <string.h>

#include "ip6.h"
#include "ip6_upper.h"
#include "net_ssl.h"
#include "tcp_internal.h"

namespace tcpi {
namespace {

uint8_t g_seg[65536 + 64];    // the segment being handled (input runs under the stack lock)
uint32_t g_reuse_iss = 0;     // ISS for a connection that replaces a TIME-WAIT one

uint32_t minu(uint32_t a, uint32_t b) { return a < b ? a : b; }

struct Seg {
    uint32_t seq, ack;
    uint8_t flags;
    uint32_t win;
    uint16_t urp;
    uint8_t *data;
    uint32_t len;
};

void tcp_parse_options(tcp_ctl *tp, const uint8_t *opt, uint32_t len, const Seg &s) {
    const socket *so = tp->so;
    for (uint32_t i = 0; i < len;) {
        const uint8_t kind = opt[i];
        if (kind == 0) break;
        if (kind == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= len) break;
        const uint32_t olen = opt[i + 1];
        if (olen < 2 || i + olen > len) break;
        const uint8_t *v = opt + i;
        if (kind == 2 && olen == 4 && (s.flags & kSyn)) {
            // a peer asking for less than every host of its family must take
            // (576-byte IPv4 datagrams, IPv6's 1,280-byte links) gets that:
            // tiny segments would only multiply the work per byte
            const uint16_t floor = tp->family == SO_AF_INET6 ? kMinMss6 : kMinMss4;
            const uint16_t offered = rd16(v + 2) < floor ? floor : rd16(v + 2);
            const uint16_t mine = tcp_seg_size(tp);
            tp->maxseg = offered < mine ? offered : mine;
        } else if (kind == 3 && olen == 3 && (s.flags & kSyn)) {
            tp->snd_scale = v[2] > 14 ? 14 : v[2];
            tp->peer_wscale = 1;
            tp->flags |= TF_RCVD_SCALE;
        } else if (kind == 4 && olen == 2 && (s.flags & kSyn)) {
            tp->peer_sack_ok = 1;
            if (so->options & SO_OPT_SACK) tp->flags |= TF_SACK;
        } else if (kind == 5 && (tp->flags & TF_SACK) && (so->options & SO_OPT_SACK) && olen >= 10) {
            tcp_sack_update(tp, v + 2, olen - 2, seq_gt(s.ack, tp->snd_una) ? s.ack : tp->snd_una);
        }
        i += olen;
    }
}

}  // namespace

extern "C" uint32_t so_stream_space(const socket *so) { return sbs_space(&so->rcv); }

extern "C" uint32_t so_stream_deliver(socket *so, const uint8_t *data, uint32_t len) {
    const uint32_t n = sbs_append(&so->rcv, data, len, kRecvReserve);
    if (n > 0) sb_wakeup(so, &so->rcv);
    return n;
}

namespace {

// Hands in-order bytes to the socket; what the receive buffer cannot take
// (no packet buffers) is not acknowledged and comes again.
uint32_t deliver(tcp_ctl *tp, const uint8_t *data, uint32_t len) {
    socket *so = tp->so;
    if (so->state & SS_CANTRCVMORE) return len;
    // a TLS connection takes the records and delivers what they carry
    const uint32_t n = so->ssl_con != nullptr ? ssl_sock_rx_input(so, data, len) : so_stream_deliver(so, data, len);
    if (n < len) ++counts().no_buffer;
    return n;
}

void free_seg(tcp_reass_seg *s) {
    tcp_seg_remque(&s->link);
    net_free(s->data);
    net_free(s);
}

// Delivers queued segments that start at RCV.NXT; the FIN of the last one.
bool reass_deliver(tcp_ctl *tp) {
    if (tp->state < ESTABLISHED) return false;
    bool fin = false;
    while (tp->reass.next != &tp->reass) {
        auto *s = reinterpret_cast<tcp_reass_seg *>(tp->reass.next);
        if (s->seq != tp->rcv_nxt) break;
        const uint32_t n = deliver(tp, s->data, s->len);
        tp->rcv_nxt += n;
        if (n < s->len) {
            // keep the rest for later
            memmove(s->data, s->data + n, s->len - n);
            s->seq += n;
            s->len -= n;
            return false;
        }
        fin = s->fin != 0;
        free_seg(s);
    }
    return fin;
}

bool tcp_reass(tcp_ctl *tp, uint32_t seq, const uint8_t *data, uint32_t len, bool fin) {
    if (len > 0 || fin) {
        // the first queued segment that starts after this one
        tcp_seg_link *e = tp->reass.next;
        for (; e != &tp->reass; e = e->next)
            if (seq_gt(reinterpret_cast<tcp_reass_seg *>(e)->seq, seq)) break;
        bool dup = false;
        if (e->prev != &tp->reass) {
            auto *p = reinterpret_cast<tcp_reass_seg *>(e->prev);
            const int32_t over = int32_t(p->seq + p->len - seq);
            if (over > 0) {
                if (uint32_t(over) >= len) {
                    dup = true;
                } else {
                    data += over;
                    len -= uint32_t(over);
                    seq += uint32_t(over);
                }
            }
        }
        if (dup) {
            ++counts().reass_dropped;
        } else {
            while (e != &tp->reass) {
                auto *n = reinterpret_cast<tcp_reass_seg *>(e);
                const int32_t over = int32_t(seq + len - n->seq);
                if (over <= 0) break;
                if (uint32_t(over) < n->len) {
                    memmove(n->data, n->data + over, n->len - uint32_t(over));
                    n->seq += uint32_t(over);
                    n->len -= uint32_t(over);
                    break;
                }
                e = e->next;
                free_seg(n);
            }
            auto *s = static_cast<tcp_reass_seg *>(net_zalloc(sizeof(tcp_reass_seg)));
            uint8_t *copy = static_cast<uint8_t *>(net_zalloc(len != 0 ? len : 1));
            if (s == nullptr || copy == nullptr) {
                net_free(s);
                net_free(copy);
                ++counts().reass_dropped;
            } else {
                memcpy(copy, data, len);
                s->seq = seq;
                s->len = len;
                s->fin = fin ? 1 : 0;
                s->data = copy;
                tcp_seg_insque(&s->link, e->prev);
                ++counts().reass_queued;
                if ((tp->so->options & SO_OPT_SACK) && (tp->flags & TF_SACK) && tp->n_arrivals < 50)
                    tp->arrivals[tp->n_arrivals++] = seq;
            }
        }
    }
    return reass_deliver(tp);
}

// The send buffer and SND.UNA after an acknowledgement of new data.
void release_acked(tcp_ctl *tp, uint32_t ack, bool *fin_acked) {
    socket *so = tp->so;
    const uint32_t acked = ack - tp->snd_una;
    *fin_acked = false;
    if (acked > so->snd.cc) {
        tp->snd_wnd = tp->snd_wnd > so->snd.cc ? tp->snd_wnd - so->snd.cc : 0;
        sbs_drop(&so->snd, so->snd.cc);
        *fin_acked = (tp->flags & TF_SENTFIN) != 0;
    } else {
        sbs_drop(&so->snd, acked);
        tp->snd_wnd = tp->snd_wnd > acked ? tp->snd_wnd - acked : 0;
    }
    sb_wakeup(so, &so->snd);
    tp->snd_una = ack;
    if (seq_lt(tp->snd_nxt, tp->snd_una)) tp->snd_nxt = tp->snd_una;
    // resent hole starts now acknowledged leave the list
    uint32_t k = 0;
    for (uint32_t i = 0; i < tp->n_rexmit; ++i)
        if (seq_geq(tp->rexmit[i], ack)) tp->rexmit[k++] = tp->rexmit[i];
    tp->n_rexmit = k;
}

void enter_established(tcp_ctl *tp) {
    tp->state = ESTABLISHED;
    tp->timer[TCPT_KEEP] = tp->keep_idle != 0 ? tp->keep_idle : kKeepIdle;
    soisconnected(tp->so);
    const uint16_t mine = tcp_seg_size(tp);
    if (tp->maxseg == 0 || tp->maxseg > mine) tp->maxseg = mine;
}

void enter_time_wait(tcp_ctl *tp) {
    tp->state = TIME_WAIT;
    canceltimers(tp);
    tp->timer[TCPT_2MSL] = 2 * tcp_msl;
    so_mark_disconnected(tp->so);
}

// The states in which the peer's FIN came already.
bool fin_received(int32_t state) {
    return state == CLOSE_WAIT || state == CLOSING || state == LAST_ACK || state == TIME_WAIT;
}

// An ACK of where this side stands, at most kChallengeAcks a second per
// connection so that forged segments cannot make it a flood.
void challenge_ack(tcp_ctl *tp) {
    const uint32_t now = stack_ticks();
    if (now - tp->challenge_start >= kTicksPerSec) {
        tp->challenge_start = now;
        tp->challenge_count = 0;
    }
    if (tp->challenge_count >= kChallengeAcks) return;
    ++tp->challenge_count;
    ++counts().challenge_acks;
    tp->flags |= TF_ACKNOW;
    tcp_output(tp);
}

bool broadcast_dst(const seg_addrs &a, const netif *ifp) {
    if (a.family == SO_AF_INET6) return a.dst6[0] == 0xFF;
    if (a.dst == 0xFFFFFFFFu || (__builtin_bswap32(a.dst) >> 28) == 0xE) return true;
    return ifp != nullptr && ifp->subnet_bc != 0 && a.dst == ifp->subnet_bc;
}

// What the steps of one segment's input share. The Seg keeps its trims
// when a TIME-WAIT connection gives way and the look-up runs again.
struct SegIn {
    const uint8_t *hdr;   // the TCP header
    const seg_addrs &a;
    netif *ifp;
    Seg s;
    uint16_t sport, dport;
    const uint8_t *opt;
    uint32_t optlen;
    bool bcast;
    tcp_ctl *tp;
    socket *created;    // made for a listener by this segment; aborted if it is dropped
    bool need_output;
    uint32_t pulled;    // an urgent byte taken out of this segment
    uint32_t seg_seq;   // the sequence before the trims
};

// Where a step leaves the segment: on to the next step, or one of the ends.
enum class Next { Go, SynTaken, Restart, DropAfterAck, DropWithReset, Drop, DropQuiet };

// The header's checks and fields: false for a segment that goes no further.
bool read_header(uint8_t *seg, uint32_t tlen, SegIn &in) {
    tcp_counts &c = counts();
    ++c.seg_in;
    if (tlen < 20) {
        ++c.bad_header;
        return false;
    }
    const uint32_t off = uint32_t(seg[12] >> 4) * 4;
    if (off < 20 || off > tlen) {
        ++c.bad_offset;
        ++tcp_mib_get()->tcpInErrs;
        return false;
    }
    in.sport = rd16(seg);
    in.dport = rd16(seg + 2);
    in.s.seq = rd32(seg + 4);
    in.s.ack = rd32(seg + 8);
    in.s.flags = seg[13] & 0x3F;
    in.s.urp = rd16(seg + 18);
    in.s.data = seg + off;
    in.s.len = tlen - off;
    in.opt = seg + 20;
    in.optlen = off - 20;
    in.bcast = broadcast_dst(in.a, in.ifp);
    if (in.sport == 0 || in.dport == 0) {
        ++c.bad_header;
        return false;
    }
    return true;
}

// A SYN to a listener: a new socket in LISTEN, which the segment then opens.
Next accept_syn(SegIn &in) {
    const Seg &s = in.s;
    if (s.flags & kRst) return Next::Drop;
    if (s.flags & kAck) return Next::DropWithReset;
    if ((s.flags & kSyn) == 0 || in.bcast) return Next::Drop;
    tcp_ctl *tp = in.tp;
    socket *nso = so_clone_pending(tp->so);
    if (nso == nullptr) return Next::Drop;
    in.created = nso;
    tcp_ctl *ntp = ctl_of(nso);
    ntp->ifp = in.ifp;
    ntp->lport = in.dport;
    ntp->fport = in.sport;
    if (in.a.family == SO_AF_INET) {
        ntp->lhost = tp->lhost != 0 ? tp->lhost : in.a.dst;
        ntp->fhost = in.a.src;
        if (in.ifp != nullptr && in.ifp->mtu > in.ifp->lnh) ntp->pcb_mss = uint32_t(in.ifp->mtu - in.ifp->lnh);
    } else {
        memcpy(ntp->lhost6, in.a.dst6, 16);
        memcpy(ntp->fhost6, in.a.src6, 16);
    }
    ntp->state = LISTEN;
    in.tp = ntp;
    return Next::Go;
}

// The connection the segment belongs to, with its idle and keep-alive
// timers restarted, the peer's options read and the receive window set.
Next find_connection(SegIn &in) {
    const seg_addrs &a = in.a;
    in.tp = a.family == SO_AF_INET ? lookup4(a.src, in.sport, a.dst, in.dport)
                                   : lookup6(a.src6, in.sport, a.dst6, in.dport);
    in.created = nullptr;
    in.need_output = false;
    in.pulled = 0;
    tcp_ctl *tp = in.tp;
    Seg &s = in.s;
    uint32_t tiwin = rd16(in.hdr + 14);
    if (tp == nullptr || tp->state == CLOSED || tp->so == nullptr) {
        ++counts().no_socket;
        return Next::DropWithReset;
    }
    if (tp->flags & TF_RCVD_SCALE) tiwin = tp->snd_scale >= 32 ? 0 : tiwin << tp->snd_scale;
    s.win = tiwin;

    if (tp->state == LISTEN) {
        const Next next = accept_syn(in);
        if (next != Next::Go) return next;
        tp = in.tp;
    }
    tp->idle = 0;
    tp->probe_count = 0;
    if (tp->state >= ESTABLISHED) tp->timer[TCPT_KEEP] = tp->keep_idle != 0 ? tp->keep_idle : kKeepIdle;
    if (tp->state >= ESTABLISHED && tp->t_ot != 0 && tp->ot_expiry != 0 && ((s.flags & kSyn) == 0 || (s.flags & kAck) == 0)) {
        tp->ot_expiry = stack_ticks() + uint32_t(tp->t_ot) * kTicksPerSec;
        if (tp->ot_expiry == 0) tp->ot_expiry = 1;
        tp->ot_armed = 1;
    }
    if (tp->state != LISTEN) tcp_parse_options(tp, in.opt, in.optlen, s);
    const uint32_t space = rcv_space(tp->so);
    const int32_t adv = int32_t(tp->rcv_adv - tp->rcv_nxt);
    tp->rcv_wnd = adv > 0 && uint32_t(adv) > space ? uint32_t(adv) : space;
    return Next::Go;
}

// LISTEN and SYN-SENT: the peer's SYN (and, for an active open, the ACK of
// ours). Go for the synchronised states.
Next open_connection(SegIn &in) {
    tcp_ctl *tp = in.tp;
    const Seg &s = in.s;
    switch (tp->state) {
    case LISTEN:
        tp->has_template = 1;
        tcp_parse_options(tp, in.opt, in.optlen, s);
        if (g_reuse_iss != 0) {
            tp->iss = g_reuse_iss;
            g_reuse_iss = 0;
        } else {
            tp->iss = ssl_tz_prng_get_u32();
        }
        tp->irs = s.seq;
        tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->iss;
        tp->rcv_nxt = tp->rcv_adv = tp->irs + 1;
        tp->flags |= TF_ACKNOW;
        tp->state = SYN_RECEIVED;
        tp->timer[TCPT_KEEP] = kKeepInit;
        ++tcp_mib_get()->tcpPassiveOpens;
        return Next::SynTaken;
    case SYN_SENT:
        if ((s.flags & kAck) && (seq_leq(s.ack, tp->iss) || seq_gt(s.ack, tp->snd_max))) return Next::DropWithReset;
        if (s.flags & kRst) {
            if (s.flags & kAck) tcp_ctl_drop(tp, SOE_CONNREFUSED);
            return Next::Drop;
        }
        if ((s.flags & kSyn) == 0) return Next::Drop;
        if (s.flags & kAck) {
            tp->snd_una = s.ack;
            if (seq_lt(tp->snd_nxt, tp->snd_una)) tp->snd_nxt = tp->snd_una;
        }
        tp->rxt_timer = 0;
        tp->irs = s.seq;
        tp->rcv_nxt = tp->rcv_adv = tp->irs + 1;
        tp->flags |= TF_ACKNOW;
        if ((s.flags & kAck) && seq_gt(tp->snd_una, tp->iss)) {
            enter_established(tp);
            if (tp->rtt_start != 0) tcp_rtt_update(tp, stack_ticks() - tp->rtt_start);
            reass_deliver(tp);
        } else {
            tp->state = SYN_RECEIVED;
        }
        return Next::SynTaken;
    default:
        return Next::Go;
    }
}

// Steps 1 to 3: the segment cut to what lies inside the receive window.
Next trim_to_window(SegIn &in) {
    tcp_ctl *tp = in.tp;
    Seg &s = in.s;
    // 1. data before RCV.NXT
    int32_t todrop = int32_t(tp->rcv_nxt - s.seq);
    if (todrop > 0) {
        if (s.flags & kSyn) {
            s.flags &= uint8_t(~kSyn);
            ++s.seq;
            if (s.urp > 1)
                --s.urp;
            else
                s.flags &= uint8_t(~kUrg);
            --todrop;
        }
        if (uint32_t(todrop) > s.len || (uint32_t(todrop) == s.len && (s.flags & kFin) == 0)) {
            // a duplicate: its acknowledgement still counts
            if (s.flags & kRst) return Next::Drop;
            ++counts().dup_segs;
            s.flags &= uint8_t(~kFin);
            tp->flags |= TF_ACKNOW;
            todrop = int32_t(s.len);
        }
        s.data += todrop;
        s.len -= uint32_t(todrop);
        s.seq += uint32_t(todrop);
        if (s.urp > uint32_t(todrop))
            s.urp = uint16_t(s.urp - todrop);
        else {
            s.flags &= uint8_t(~kUrg);
            s.urp = 0;
        }
    }
    // 2. data for a socket nobody reads any more
    if ((tp->so->state & SS_NOFDREF) && tp->state > CLOSE_WAIT && s.len > 0) {
        tcp_ctl_close(tp);
        in.tp = nullptr;
        return Next::DropWithReset;
    }
    // 3. data beyond the window
    todrop = int32_t(s.seq + s.len - (tp->rcv_nxt + tp->rcv_wnd));
    if (todrop > 0) {
        ++counts().out_of_window;
        if (uint32_t(todrop) >= s.len) {
            if ((s.flags & kSyn) && tp->state == TIME_WAIT && seq_gt(s.seq, tp->rcv_nxt)) {
                g_reuse_iss = tp->rcv_nxt + (ssl_tz_prng_get_u32() | 1u);
                tcp_ctl_close(tp);
                return Next::Restart;
            }
            if (tp->rcv_wnd == 0 && s.seq == tp->rcv_nxt) {
                tp->flags |= TF_ACKNOW;
            } else {
                if (s.flags & kRst) return Next::Drop;
                if ((s.flags & kAck) && seq_gt(s.ack, tp->snd_una) && seq_leq(s.ack, tp->snd_max) &&
                    tp->state >= ESTABLISHED) {
                    bool f;
                    release_acked(tp, s.ack, &f);
                    if (tp->snd_una == tp->snd_max) tp->rxt_timer = 0;
                }
                return Next::DropAfterAck;
            }
        }
        s.len = uint32_t(todrop) >= s.len ? 0 : s.len - uint32_t(todrop);
        s.flags &= uint8_t(~(kPsh | kFin));
    }
    return Next::Go;
}

// Steps 4 and 5: a reset or a SYN on a synchronised connection; then only
// segments with an ACK go on.
Next reset_or_syn(SegIn &in) {
    tcp_ctl *tp = in.tp;
    const Seg &s = in.s;
    // 4. reset: only one at exactly RCV.NXT is believed; another in the
    // window draws a challenge ACK, which the true peer answers with a
    // reset at the right sequence
    if ((s.flags & kRst) && in.seg_seq != tp->rcv_nxt) {
        challenge_ack(tp);
        return Next::DropQuiet;
    }
    if (s.flags & kRst) {
        switch (tp->state) {
        case SYN_RECEIVED:
        case ESTABLISHED:
        case FIN_WAIT_1:
        case FIN_WAIT_2:
        case CLOSE_WAIT: {
            const int err = tp->state == SYN_RECEIVED ? SOE_CONNREFUSED : SOE_CONNRESET;
            tp->so->error = err;
            if (tp->state != SYN_RECEIVED) ++tcp_mib_get()->tcpEstabResets;
            tcp_ctl_close(tp);
            return Next::DropQuiet;
        }
        default:
            tcp_ctl_close(tp);
            return Next::DropQuiet;
        }
    }
    // 5. a SYN on a synchronised connection: a challenge ACK, never a
    // reset (a peer that really restarted answers the ACK with a reset)
    if (s.flags & kSyn) {
        challenge_ack(tp);
        return Next::DropQuiet;
    }
    if ((s.flags & kAck) == 0) return Next::Drop;
    return Next::Go;
}

// Step 7: an acknowledgement of nothing new; the third in a row resends
// the first unacknowledged segment.
Next duplicate_ack(SegIn &in) {
    tcp_ctl *tp = in.tp;
    const Seg &s = in.s;
    if (s.len == 0 && s.win == tp->snd_wnd && tp->rxt_timer != 0 && s.ack == tp->snd_una) {
        bool sack_resent = false;   // the peer's SACK had this hole resent already
        for (uint32_t i = 0; i < tp->n_rexmit && (tp->flags & TF_SACK); ++i)
            sack_resent |= tp->rexmit[i] == s.ack;
        if (++tp->dupacks == 3 && sack_resent) return Next::DropQuiet;
        if (tp->dupacks == 3) {
            const uint32_t old_nxt = tp->snd_nxt;
            uint32_t win = minu(tp->snd_wnd, tp->cwnd) / 2 / (tp->maxseg ? tp->maxseg : 1);
            if (win < 2) win = 2;
            tp->ssthresh = win * tp->maxseg;
            tp->rxt_timer = 0;
            tp->rtt_start = 0;   // no sample from resent data
            tp->snd_nxt = s.ack;
            tp->cwnd = tp->maxseg;
            ++counts().fast_rexmt;
            ++tcp_mib_get()->tcpRetransSegs;
            tcp_output(tp);
            if (seq_gt(old_nxt, tp->snd_nxt)) tp->snd_nxt = old_nxt;
            return Next::DropQuiet;
        }
        if (tp->dupacks > 3) return Next::DropQuiet;
    } else {
        tp->dupacks = 0;
    }
    return Next::Go;
}

// Step 8: new data acknowledged: the round trip, the congestion window,
// the send buffer, and the closing states the ACK of our FIN moves on.
Next new_ack(SegIn &in) {
    tcp_ctl *tp = in.tp;
    const Seg &s = in.s;
    tp->dupacks = 0;
    if (seq_gt(s.ack, tp->snd_max)) return Next::DropAfterAck;
    if (tp->rtt_start != 0 && seq_gt(s.ack, tp->rtseq)) tcp_rtt_update(tp, stack_ticks() - tp->rtt_start);
    if (s.ack == tp->snd_max) {
        tp->rxt_timer = 0;
        in.need_output = true;
    } else if (tp->timer[TCPT_PROBE] == 0) {
        tp->rxt_timer = tp->rxtcur;
    }
    const uint32_t seg = tp->maxseg != 0 ? tp->maxseg : 536;
    uint32_t incr = seg;
    if (tp->cwnd > tp->ssthresh) {
        incr = seg * seg / (tp->cwnd != 0 ? tp->cwnd : 1);
        if (incr < 16) incr = 16;
    }
    tp->cwnd = minu(tp->cwnd + incr, kMaxWindow);
    tp->rxtshift = 0;
    bool fin_acked = false;
    release_acked(tp, s.ack, &fin_acked);
    switch (tp->state) {
    case FIN_WAIT_1:
        if (fin_acked) {
            if (tp->so->state & SS_CANTRCVMORE) {
                so_mark_disconnected(tp->so);
                const int32_t u = user_idle_limit(tp);
                tp->timer[TCPT_2MSL] = u != 0 ? u : max_idle();
            }
            tp->state = FIN_WAIT_2;
        }
        break;
    case CLOSING:
        if (fin_acked) enter_time_wait(tp);
        break;
    case LAST_ACK:
        if (fin_acked) {
            tcp_ctl_close(tp);
            return Next::DropQuiet;
        }
        break;
    case TIME_WAIT:
        tp->timer[TCPT_2MSL] = 2 * tcp_msl;
        return Next::DropAfterAck;
    default:
        break;
    }
    return Next::Go;
}

// Steps 6 to 8: the ACK of our SYN, then a duplicate or a new
// acknowledgement.
Next take_ack(SegIn &in) {
    tcp_ctl *tp = in.tp;
    const Seg &s = in.s;
    // 6. the ACK of our SYN
    if (tp->state == SYN_RECEIVED) {
        if (seq_leq(s.ack, tp->snd_una) || seq_gt(s.ack, tp->snd_max)) return Next::DropWithReset;
        tp->snd_una = tp->iss + 1;
        if (seq_lt(tp->snd_nxt, tp->snd_una)) tp->snd_nxt = tp->snd_una;
        if (tp->rtt_start != 0 && seq_gt(s.ack, tp->rtseq)) tcp_rtt_update(tp, stack_ticks() - tp->rtt_start);
        tp->rxt_timer = 0;
        enter_established(tp);
        in.created = nullptr;   // the listener's queue keeps it now
        reass_deliver(tp);
        tp->snd_wl1 = s.seq - 1;
    }
    // 7. and 8.
    return seq_leq(s.ack, tp->snd_una) ? duplicate_ack(in) : new_ack(in);
}

// After the SYN of LISTEN or SYN-SENT: the data it carries, cut to the
// window, goes on from step 9.
void after_syn(SegIn &in) {
    tcp_ctl *tp = in.tp;
    Seg &s = in.s;
    ++s.seq;   // the SYN
    if (s.len > tp->rcv_wnd) {
        s.len = tp->rcv_wnd;
        s.flags &= uint8_t(~kFin);
    }
    tp->snd_wl1 = s.seq - 1;
    tp->rcv_up = s.seq;
}

// 9. window update
void update_window(SegIn &in) {
    tcp_ctl *tp = in.tp;
    const Seg &s = in.s;
    if ((s.flags & kAck) &&
        (seq_lt(tp->snd_wl1, s.seq) ||
         (tp->snd_wl1 == s.seq && (seq_lt(tp->snd_wl2, s.ack) || (tp->snd_wl2 == s.ack && s.win > tp->snd_wnd))))) {
        tp->snd_wnd = s.win;
        tp->snd_wl1 = s.seq;
        tp->snd_wl2 = s.ack;
        if (s.win > tp->max_sndwnd) tp->max_sndwnd = s.win;
        in.need_output = true;
    }
}

// 10. urgent data
void take_urgent(SegIn &in) {
    tcp_ctl *tp = in.tp;
    Seg &s = in.s;
    if ((s.flags & kUrg) && s.urp != 0 && !fin_received(tp->state)) {
        socket *so = tp->so;
        if (uint32_t(s.urp) + so->rcv.cc > 16384) {
            s.flags &= uint8_t(~kUrg);
            return;
        }
        if (seq_gt(s.seq + s.urp, tp->rcv_up)) {
            tp->rcv_up = s.seq + s.urp;
            // so_urgent_arrived
            so->error = SOE_URGENT;
            sb_wakeup(so, &so->rcv);
            tp->oobflags = 0;
        }
        if (uint32_t(s.urp) <= s.len && (so->options & SO_OPT_OOBINLINE) == 0 && s.seq == tp->rcv_nxt &&
            tp->reass.next == &tp->reass && tp->state == ESTABLISHED) {
            // tcp_pulloutofband: the byte before the pointer leaves the
            // stream (in-order segments only: the sequence space still
            // counts it)
            const uint32_t at = uint32_t(s.urp) - 1;
            tp->iobc = s.data[at];
            tp->oobflags = 0x1;
            memmove(s.data + at, s.data + at + 1, s.len - at - 1);
            --s.len;
            in.pulled = 1;
        }
    } else if (seq_gt(tp->rcv_nxt, tp->rcv_up)) {
        tp->rcv_up = tp->rcv_nxt;
    }
}

// 11. data: in order straight to the socket (acknowledged at once or
// delayed), else through the reassembly queue. Whether a FIN is now due.
bool take_data(SegIn &in) {
    tcp_ctl *tp = in.tp;
    const Seg &s = in.s;
    bool fin = (s.flags & kFin) != 0;
    if ((s.len == 0 && !fin) || fin_received(tp->state)) return false;
    if (s.seq == tp->rcv_nxt && tp->reass.next == &tp->reass && tp->state == ESTABLISHED) {
        if (tp->delack_ticks != 0 && (s.flags & kPsh) == 0 &&
            int32_t(tp->rcv_nxt + s.len - tp->last_ack_sent) < int32_t(2 * tp->maxseg)) {
            if ((tp->flags & TF_DELACK) == 0) tp->delack_count = tp->delack_ticks;
            tp->flags |= TF_DELACK;
        } else {
            tp->flags |= TF_ACKNOW;
        }
        const uint32_t n = s.len > 0 ? deliver(tp, s.data, s.len) : 0;
        tp->rcv_nxt += n;
        if (n == s.len) tp->rcv_nxt += in.pulled;
        if (n < s.len) {
            fin = false;
            tp->flags |= TF_ACKNOW;
        }
        tp->n_recent = 0;
    } else {
        fin = tcp_reass(tp, s.seq, s.data, s.len, fin);
        tp->flags |= TF_ACKNOW;
        if ((tp->flags & TF_SACK) && s.len > 0 && seq_gt(s.seq, tp->rcv_nxt)) {
            if (tp->n_recent < 6) ++tp->n_recent;
            for (uint32_t i = tp->n_recent - 1; i > 0; --i) tp->recent[i] = tp->recent[i - 1];
            tp->recent[0] = s.seq;
            tp->flags |= TF_SACK_BLOCKS;
        }
    }
    if (tp->rcv_nxt - tp->irs > tp->max_rcvd) tp->max_rcvd = tp->rcv_nxt - tp->irs;
    return fin;
}

// 12. FIN: the receive side ends and the state moves on.
void take_fin(tcp_ctl *tp) {
    socket *so = tp->so;
    if (!fin_received(tp->state)) {
        if ((so->state & SS_CANTRCVMORE) == 0) {
            so->state |= SS_CANTRCVMORE;
            sb_wakeup(so, &so->rcv);
            so_wakeup(so);
        }
        tp->flags |= TF_ACKNOW;
        ++tp->rcv_nxt;
    }
    switch (tp->state) {
    case SYN_RECEIVED:
    case ESTABLISHED:
        tp->state = CLOSE_WAIT;
        break;
    case FIN_WAIT_1:
        tp->state = CLOSING;
        break;
    case FIN_WAIT_2:
        enter_time_wait(tp);
        break;
    case TIME_WAIT:
        tp->timer[TCPT_2MSL] = 2 * tcp_msl;
        break;
    default:
        break;
    }
}

// A segment that went through every step: its window, urgent data, data
// and FIN, then what is due goes out.
void complete(SegIn &in) {
    tcp_ctl *tp = in.tp;
    update_window(in);
    take_urgent(in);
    if (take_data(in)) take_fin(tp);
    // holes the peer reported go out now
    if ((tp->flags & TF_SACK) && (tp->flags & TF_SACK_CHANGED)) in.need_output = true;
    if (in.need_output || (tp->flags & TF_ACKNOW)) tcp_output(tp);
}

// The ends of a segment not taken.
void drop(SegIn &in, Next how) {
    const Seg &s = in.s;
    switch (how) {
    case Next::DropAfterAck:
        if (s.flags & kRst) break;
        in.tp->flags |= TF_ACKNOW;
        tcp_output(in.tp);
        return;
    case Next::DropWithReset:
        if ((s.flags & kRst) == 0 && !in.bcast) {
            if (s.flags & kAck)
                tcp_respond(nullptr, &in.a, in.dport, in.sport, 0, s.ack, kRst, false);
            else
                tcp_respond(nullptr, &in.a, in.dport, in.sport, s.seq + s.len + ((s.flags & kSyn) ? 1 : 0), 0,
                            kRst | kAck, false);
        }
        break;
    case Next::DropQuiet:
        return;
    default:
        break;
    }
    if (in.created != nullptr) so_abort(in.created);
}

}  // namespace

void tcp_segment_input(uint8_t *seg, uint32_t tlen, const seg_addrs &a, netif *ifp) {
    SegIn in{seg, a, ifp, {}, 0, 0, nullptr, 0, false, nullptr, nullptr, false, 0, 0};
    if (!read_header(seg, tlen, in)) return;
    Next next;
    do {
        next = find_connection(in);
        if (next != Next::Go) return drop(in, next);
        next = open_connection(in);
        if (next == Next::Go) {
            // ---- synchronised states ----
            in.seg_seq = in.s.seq;
            next = trim_to_window(in);
            if (next == Next::Go) next = reset_or_syn(in);
            if (next == Next::Go) next = take_ack(in);
        } else if (next == Next::SynTaken) {
            after_syn(in);
            next = Next::Go;
        }
    } while (next == Next::Restart);
    if (next != Next::Go) return drop(in, next);
    complete(in);
}

namespace {

// Copies len bytes of a packet chain from off into the segment area.
uint32_t flatten(const netbuf *pkt, uint32_t off, uint32_t len) {
    if (len > sizeof g_seg) len = sizeof g_seg;
    const int got = pkt_chain_read_at(pkt, int32_t(off), g_seg, int32_t(len));
    return got > 0 ? uint32_t(got) : 0;
}

}  // namespace

}  // namespace tcpi

using namespace tcpi;

extern "C" int tcp_input(mbuf *m, netif *ifp) {
    // the chain holds the IPv4 header (without options, its length field
    // the TCP length) and the segment
    uint32_t total = 0;
    for (const mbuf *x = m; x != nullptr; x = x->m_next) total += x->m_len;
    int rc = 0;
    if (m == nullptr || total < 40 || m->m_len < 20) {
        ++counts().bad_header;
        rc = NET_ERR_BAD_HEADER;
    } else {
        const uint8_t *ip = m->m_data;
        seg_addrs a{};
        a.family = SO_AF_INET;
        memcpy(&a.src, ip + 12, 4);
        memcpy(&a.dst, ip + 16, 4);
        uint32_t tlen = uint32_t(ip[2] << 8 | ip[3]);
        if (tlen > total - 20) tlen = total - 20;
        uint32_t at = 0, skip = 20;
        for (const mbuf *x = m; x != nullptr && at < tlen; x = x->m_next) {
            if (skip >= x->m_len) {
                skip -= x->m_len;
                continue;
            }
            const uint32_t n = minu(x->m_len - skip, tlen - at);
            memcpy(g_seg + at, x->m_data + skip, n);
            at += n;
            skip = 0;
        }
        tcp_segment_input(g_seg, at, a, ifp);
    }
    m_free_chain(m);
    return rc;
}

extern "C" int tcp6_input(netbuf *pkt, uint32_t off) {
    int rc = NET_ERR_BAD_HEADER;
    if (pkt != nullptr && pkt->total_len >= off + 20 && off >= 40) {
        uint8_t ip6[40];
        pkt_chain_read_at(pkt, 0, ip6, 40);
        const uint32_t tlen = flatten(pkt, off, pkt->total_len - off);
        seg_addrs a{};
        a.family = SO_AF_INET6;
        memcpy(a.src6, ip6 + 8, 16);
        memcpy(a.dst6, ip6 + 24, 16);
        uint32_t sum = sum16(a.src6, 16, 0);
        sum = sum16(a.dst6, 16, sum);
        sum += tlen + 6;
        sum = sum16(g_seg, tlen, sum);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        if (tlen >= 20 && sum == 0xFFFF) {
            ++tcp_mib_get()->tcpInSegs;
            tcp_segment_input(g_seg, tlen, a, pkt->net);
            rc = 0;
        } else {
            ++tcp_mib_get()->tcpInErrs;
            ++counts().bad_header;
        }
    }
    pk_free(pkt);
    return rc;
}
