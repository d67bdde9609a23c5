/*
 * Mbufs: small headers that point into netbufs, so that socket buffers and
 * TCP can share one netbuf between two chains; and the joints of TCP to the
 * IPv4 layer (input, output, the TCP tick, unreachable notices, start-up).
 * All of it runs under net lock 4.
 */
#pragma once

#include <stdint.h>

#include "netbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MT_FREE 0
#define MT_DATA 1
#define MT_HEADER 2
#define MT_OOBDATA 3
#define MT_SONAME 9
#define MT_MAX 13

typedef struct mbuf {
    struct mbuf *m_qlink;     /* free or in-use queue */
    netbuf *pkt;              /* the storage; null without */
    uint32_t m_len;
    uint8_t *m_data;
    uint8_t *m_base;
    uint32_t m_size;
    struct mbuf *m_next;
    struct mbuf *m_act;       /* next record of a socket buffer */
    uint32_t m_type;
    uint32_t pool_size;       /* buffer size of the pool that owns it */
} mbuf;

/* The free and in-use mbuf queues (net lock 4 or the pools' lock 2). */
pktq *mbuf_freeq(void);
pktq *mbuf_inuseq(void);

/* Makes count mbufs of a pool of buf_size (called by pk_init), and takes
 * them back when that pool goes. */
int mbuf_pool_add(uint32_t buf_size, uint32_t count, mbuf **array_out);
void mbuf_pool_remove(uint32_t buf_size, mbuf *array, uint32_t count);

mbuf *m_getnbuf(uint32_t type, uint32_t len);
mbuf *m_free(mbuf *m);
void m_free_chain(mbuf *m);
mbuf *m_copy(mbuf *m, uint32_t offset, uint32_t len);
void m_trim(mbuf *m, int32_t n);
uint32_t m_total_length(const mbuf *m);
mbuf *dtom(const void *address);

/* The counters of mbuf sharing and copying. */
typedef struct mbuf_stats {
    uint32_t shares, share_bytes;
    uint32_t copies, copy_bytes;
    uint32_t tcp_pullups, tcp_cksum_fails;
} mbuf_stats;
void mbuf_stats_get(mbuf_stats *out);

/* Doubly linked segment queue of TCP reassembly. */
typedef struct tcp_seg_link {
    struct tcp_seg_link *next;
    struct tcp_seg_link *prev;
} tcp_seg_link;
void tcp_seg_insque(tcp_seg_link *e, tcp_seg_link *after);
void tcp_seg_remque(tcp_seg_link *e);

/* The TCP group of RFC 1213, in its order. */
typedef struct tcp_mib {
    uint32_t tcpRtoAlgorithm, tcpRtoMin, tcpRtoMax;
    int32_t tcpMaxConn;
    uint32_t tcpActiveOpens, tcpPassiveOpens, tcpAttemptFails, tcpEstabResets, tcpCurrEstab;
    uint32_t tcpInSegs, tcpOutSegs, tcpRetransSegs, unused, tcpInErrs, tcpOutRsts;
} tcp_mib;
tcp_mib *tcp_mib_get(void);

/* Removes the options of an IPv4 header; with m, moves the fixed 20 bytes
 * up over them and shortens m and its netbuf. */
void ip4_strip_options(uint8_t *ip_hdr, mbuf *m);
/* Checksum of a TCP segment over IPv4: the pseudo header of src and dst
 * (network order, as in the header) and len bytes of seg from offset,
 * complemented; the value to store big-endian in the header (with the
 * header's field 0 while it is computed). */
uint16_t tcp4_checksum(uint32_t src, uint32_t dst, const netbuf *seg, uint32_t offset,
                       uint32_t len);
int tcp_from_ip4(netbuf *pkt);
int ip_output(mbuf *m, void *options);
void tcp_tick(void);
void tcp_notify_unreachable(netbuf *pkt, const uint8_t *icmp, uint32_t icmp_len);
void tcp_globals_init(void);

#ifdef __cplusplus
}
#endif
