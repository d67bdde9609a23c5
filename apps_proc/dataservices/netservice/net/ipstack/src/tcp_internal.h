// What the TCP files share: the control block (which carries the
// connection's addresses and ports as well), the stream socket buffers and
// the calls between requests, input, output and the timer passes. Every
// call runs with the stack lock held.
#pragma once

#include <stdint.h>

#include "ipstack_internal.h"
#include "mbuf.h"
#include "net_text.h"
#include "socket.h"
#include "tcp.h"

namespace tcpi {

// Connection states.
enum : int32_t {
    CLOSED = 0, LISTEN, SYN_SENT, SYN_RECEIVED, ESTABLISHED, CLOSE_WAIT, FIN_WAIT_1, CLOSING, LAST_ACK,
    FIN_WAIT_2, TIME_WAIT
};

// Segment flags.
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20;

// Control-block flags.
constexpr uint16_t TF_ACKNOW = 0x1, TF_DELACK = 0x2, TF_NODELAY = 0x4, TF_NOOPT = 0x8, TF_SENTFIN = 0x10,
                   TF_SACK = 0x20, TF_SACK_BLOCKS = 0x40, TF_RCVD_SCALE = 0x80, TF_KEEP_RTT = 0x100,
                   TF_SACK_CHANGED = 0x200, TF_USER_MSS = 0x400, TF_RTT_SAMPLED = 0x800;

// The socket option bits TCP looks at are socket.h's SO_OPT_*.

// Slow-timer slots.
enum { TCPT_PROBE = 1, TCPT_KEEP = 2, TCPT_2MSL = 3, TCPT_LINGER = 4, TCPT_NSLOTS = 6 };

// Stack-wide values.
constexpr uint32_t kTicksPerSec = 19200;
constexpr uint64_t kRexmtBase = 57600;      // 3 s
constexpr uint64_t kRexmtMin = 19200, kRexmtMax = 1228800;
constexpr int32_t kMaxRxtShift = 12;
constexpr int32_t kKeepIdle = 14400, kKeepIntvl = 150, kKeepInit = 150;
constexpr uint32_t kSendLimit = 35040, kRecvLimit = 24820;
constexpr uint32_t kFastStep = 192;         // 10 ms
constexpr int32_t kDelackTicks = 20;
constexpr uint32_t kMaxWindow = 65535;
constexpr uint16_t kMinMss4 = 536, kMinMss6 = 1220;   // the least a peer's MSS option gets
constexpr uint8_t kChallengeAcks = 10;                 // per connection and second
extern const int32_t kBackoff[13];

inline bool seq_lt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool seq_leq(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }
inline bool seq_gt(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
inline bool seq_geq(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }

inline uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline void wr16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void wr32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// An out-of-order segment kept for reassembly.
struct tcp_reass_seg {
    tcp_seg_link link;   // first: the queue's entries are these
    uint32_t seq;
    uint32_t len;
    uint8_t fin;
    uint8_t *data;
};

struct tcp_ctl {
    tcp_seg_link reass;          // circular; empty when it points at itself
    int32_t state;
    int32_t timer[TCPT_NSLOTS];
    int32_t rxtshift, probe_shift, probe_count;
    uint64_t rxtcur;
    int32_t dupacks;
    uint16_t maxseg;
    uint8_t force;
    uint16_t flags;
    uint16_t max_rxtshift;
    int32_t t_ot;
    uint64_t t_irt;
    uint64_t ot_expiry;
    uint16_t keep_idle, keep_intvl, keep_cnt;
    int32_t ot_armed;

    // the connection's addresses (network order) and ports (host order)
    socket *so;
    uint16_t family;
    uint32_t lhost, fhost;
    uint8_t lhost6[16], fhost6[16];
    uint16_t lport, fport;
    netif *ifp;
    uint32_t pcb_mss;            // the PCB's segment size
    uint8_t has_template;

    uint32_t snd_una, snd_nxt, snd_up, snd_wl1, snd_wl2, iss, snd_wnd;
    uint32_t rcv_wnd, rcv_nxt, rcv_up, irs, rcv_adv;
    uint32_t snd_max;
    uint32_t cwnd, ssthresh;
    int32_t idle;
    uint32_t rtt_start, rtseq;
    uint64_t srtt, rttvar;
    uint32_t max_rcvd, max_sndwnd;
    uint64_t rxt_timer;
    uint8_t oobflags, iobc;
    uint32_t last_ack_sent;

    // send side of SACK: holes the peer reported, starts already resent
    uint32_t hole_start[7], hole_end[7];
    uint32_t rexmit[32];
    uint32_t n_rexmit;
    uint32_t rexmit_high;
    uint32_t sack_first;
    // receive side: recent out-of-order starts, arrival order
    uint32_t recent[6];
    uint32_t n_recent;
    uint32_t arrivals[50];
    uint32_t n_arrivals;

    uint8_t snd_scale, request_r_scale;
    uint8_t peer_sack_ok, peer_wscale;
    int32_t delack_ticks, delack_count;

    // listener queues (on the listener) and membership (on a new socket)
    socket *listener;
    uint8_t on_queue;            // 0 none, 1 incomplete, 2 complete
    socket *q_next;
    socket *q0, *q;
    uint8_t q0len, qlen, backlog;
    uint16_t linger;             // seconds
    uint32_t reuse_iss;          // a TIME-WAIT connection's successor starts here (0 none)
    uint32_t challenge_start;    // stack clock of this second's first challenge ACK
    uint8_t challenge_count;     // challenge ACKs sent in it

    tcp_ctl *next;               // every control block
};

inline tcp_ctl *ctl_of(const socket *so) { return so != nullptr ? static_cast<tcp_ctl *>(so->pcb) : nullptr; }

// ---- the list and the counters -----------------------------------------------------------
tcp_ctl *ctl_list();
struct tcp_counts {
    uint32_t seg_in, seg_out, bad_header, bad_offset, no_socket, dup_segs, out_of_window, rexmt, fast_rexmt,
        probes, keep_probes, drops, delacks, resets_sent, reass_queued, reass_dropped, no_buffer;
    uint32_t icmp_ignored, icmp_soft, icmp_aborts;
    uint32_t syn_evicted, challenge_acks;
};
tcp_counts &counts();

// ---- control blocks (tcp_sock.cpp) ---------------------------------------------------------------
tcp_ctl *tcp_new_ctl(socket *so);
void tcp_ctl_close(tcp_ctl *tp);
void tcp_ctl_drop(tcp_ctl *tp, int err);
void tcp_user_closed(tcp_ctl *tp);
uint16_t tcp_seg_size(tcp_ctl *tp);
void tcp_rtt_update(tcp_ctl *tp, uint32_t rtt);
void tcp_slot_expired(tcp_ctl *tp, int slot);
// The user idle limit of the keep-alive settings (0 none).
int32_t user_idle_limit(const tcp_ctl *tp);
int32_t max_idle();
tcp_ctl *lookup4(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport);
tcp_ctl *lookup6(const uint8_t *src, uint16_t sport, const uint8_t *dst, uint16_t dport);
// A new socket for a SYN on a listener; null when the queues are full.
socket *so_clone_pending(socket *head);
void soisconnected(socket *so);
void so_abort(socket *so);
void wake_tick();

// ---- stream buffers (byte records over packet buffers) ------------------------------------------
uint32_t sbs_space(const so_buffer *sb);
// reserve: free buffers of the largest pool left to the rest of the stack
constexpr uint32_t kSendReserve = 10, kRecvReserve = 4;
uint32_t sbs_append(so_buffer *sb, const uint8_t *data, uint32_t len, uint32_t reserve);
uint32_t sbs_read(const so_buffer *sb, uint32_t off, uint8_t *dst, uint32_t len);
void sbs_drop(so_buffer *sb, uint32_t n);
void sbs_flush(so_buffer *sb);

// ---- input (tcp_input.cpp) -------------------------------------------------------------------------
// A whole segment: data at the TCP header, the family's addresses.
struct seg_addrs {
    uint16_t family;
    uint32_t src, dst;
    uint8_t src6[16], dst6[16];
};
// seg: the whole TCP segment, flat (input may change its bytes).
void tcp_segment_input(uint8_t *seg, uint32_t len, const seg_addrs &a, netif *ifp);
// One's-complement sum of bytes, 16 bits at a time from an even offset.
uint32_t sum16(const uint8_t *p, uint32_t len, uint32_t sum);

// ---- output (tcp_output.cpp) -----------------------------------------------------------------------
int tcp_output(tcp_ctl *tp);
// A bare segment (reset or keep-alive probe); tp may be null.
void tcp_respond(tcp_ctl *tp, const seg_addrs *a, uint16_t sport, uint16_t dport, uint32_t ack, uint32_t seq,
                 uint8_t flags, bool keepalive);
void tcp_sack_update(tcp_ctl *tp, const uint8_t *opt, uint32_t len, uint32_t ack);
uint32_t tcp_build_options(tcp_ctl *tp, uint8_t *opt, uint8_t flags);
void canceltimers(tcp_ctl *tp);
// The free room of a socket's receive side.
uint32_t rcv_space(const socket *so);

}  // namespace tcpi
