/*
 * Packet buffers of the IP stack: a netbuf is a header plus one data buffer
 * from one of at most three fixed-size pools. A packet is a chain of them
 * (prev/next); the head carries the packet's total length and metadata.
 * Pools, allocation and release, chain operations, the pktq queue and the
 * Internet checksum.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct netif;

/* flags */
#define NB_LL_BROADCAST 0x0001u
#define NB_LL_MULTICAST 0x0002u
#define NB_ALLOCATED 0x0010u
#define NB_IP6_GLOBAL_MCAST 0x0020u
#define NB_RESET_ON_FREE 0x0040u
#define NB_FREE_OPTIONS 0x0800u

/* link types, network order in the header's field (use these through
 * htons when storing) */
#define NET_TYPE_IP4 0x0800u
#define NET_TYPE_ARP 0x0806u
#define NET_TYPE_IP6 0x86DDu

#define NB_PATH_MTU_DEFAULT 1280u

typedef struct netbuf {
    struct netbuf *qlink;       /* next in a pktq; null when not queued */
    struct netbuf *prev;
    struct netbuf *next;
    uint8_t *buf_start;         /* fixed */
    uint32_t buf_size;          /* the pool's buffer size: identifies the pool */
    uint8_t *data;              /* first byte of the current header or data */
    uint32_t total_len;         /* the whole packet's length (head only) */
    uint32_t len;               /* bytes of data in this buffer */
    uint32_t timestamp;
    struct netif *net;          /* receiving interface, or the one to send on */
    uint32_t fhost;             /* IPv4 source (received) or next hop (sent), network order */
    uint16_t type;              /* link type, network order */
    uint16_t inuse;             /* references */
    uint16_t flags;
    void *ip6_mcast_opts;       /* {interface, hop limit} of a multicast send */
    uint8_t *ip6_hdr;           /* start of this packet's IPv6 header */
    uint8_t *ip6_nexthop;       /* 16-byte next hop of the IPv6 route look-up */
    uint32_t pmtu;
    void *options;              /* attached options record */
    uint32_t reserved;
    uint32_t id;                /* pool index * 100 + position */
} netbuf;

typedef struct pktq {
    void *head;
    void *tail;
    int32_t len;
    int32_t hiwat;   /* largest length seen */
    int32_t lowat;   /* smallest length seen */
} pktq;

#define PK_MAX_POOLS 3u
#define PK_MIN_SIZE 128u
#define PK_MAX_SIZE 5120u
#define PK_MAX_COUNT 60u
#define PK_MBUFS_PER_100 150u

/* Statistics and misuse counters. */
typedef struct pk_stats {
    uint32_t free_bytes;
    uint32_t free_count;
    uint32_t free_large_bytes;   /* in buffers larger than 511 bytes */
    uint32_t free_mbufs;
    uint32_t bad_length;
    uint32_t guard_violations;   /* never counted: buffers have no guard bands */
    uint32_t multiple_frees;
    uint32_t bad_location;
} pk_stats;

/* A pool as the dumps and tests see it. */
typedef struct pk_pool_info {
    char name[8];       /* "Q%04d" of the size */
    uint32_t size;
    uint32_t count;
    uint32_t free;      /* on the free queue */
    uint32_t reserved;  /* on the reserved list */
    uint32_t target;    /* reservation target (buffers) */
    uint32_t mbufs;
    uint8_t retiring;
    const pktq *freeq;
} pk_pool_info;

typedef struct pk_pool_row {
    uint32_t count;
    uint32_t size;
} pk_pool_row;

/* -1: size or count out of bounds, three pools already, or that size
 * exists. Out of memory halts the system. */
int pk_init(uint32_t size, uint32_t count);
int pk_pools_create(const pk_pool_row *rows, uint32_t n);
int pk_pools_retire(const pk_pool_row *rows, uint32_t n);
netbuf *pk_alloc(uint32_t size, int no_chain);
void pk_free(netbuf *pkt);
int pk_reserve(uint32_t size, uint32_t count, int retire);

uint32_t pk_pool_count(void);
int pk_pool_info_get(uint32_t index, pk_pool_info *out);   /* 0 or -1 */
void pk_stats_get(pk_stats *out);
uint32_t pk_free_bytes(void);
uint32_t pk_pool_free_bytes(uint32_t index);
uint32_t pk_free_count(void);
uint32_t pk_usable_bytes(void);
uint32_t pk_largest_free_size(void);    /* 1 when none */
uint32_t pk_smallest_free_size(void);   /* 1 when none */
uint32_t pk_chain_bytes(const netbuf *pkt);
/* Buffers handed out and not back (reserved ones count as back). */
uint32_t pk_buffers_out(void);

/* ---- whole-packet chain operations ---------------------------------------- */
netbuf *pk_from_data(const void *data, uint32_t len, uint32_t headroom);
netbuf *pk_copy_out(void *dest, netbuf *pkt, uint32_t len, uint32_t *remaining);
netbuf *pk_dup(const netbuf *pkt);
netbuf *pk_prepend(netbuf *pkt, uint32_t size);
netbuf *pk_pullup(netbuf *pkt, uint32_t headroom);
netbuf *pk_headroom(netbuf *pkt, uint32_t headroom);

/* ---- queues ------------------------------------------------------------------ */
void pktq_put(pktq *q, void *item);
void *pktq_get(pktq *q);
void *pktq_remove(pktq *q, void *item);   /* null when not queued */
void pktq_clear(pktq *q);

void net_memcpy(void *dest, const void *src, uint32_t len);

/* ---- checksums ------------------------------------------------------------------ */
/* One's-complement sum of words 16-bit words, folded (not complemented). */
uint16_t cksum(const void *data, uint32_t words);
/* Folded sum over a chain from offset bytes into the first buffer, plus
 * seed; callers complement it. */
uint16_t pk_cksum(const netbuf *pkt, uint32_t seed, uint32_t offset);
/* Folded and complemented sum of a chain (an odd-length buffer is padded
 * in place with one zero byte after its data). */
uint16_t pk_cksum_complement(netbuf *pkt);

/* ---- chain data by byte offset ---------------------------------------------------- */
int pkt_chain_write_at(netbuf *pkt, int32_t offset, const void *data, int32_t len);
int pkt_chain_read_at(const netbuf *pkt, int32_t offset, void *dest, int32_t len);
int pkt_chain_copy(netbuf *dst, int32_t doff, const netbuf *src, int32_t soff, int32_t len);
int pkt_chain_put_raw(netbuf *pkt, int32_t offset, const void *data, int32_t len, int grow);
int32_t pkt_chain_headroom(const netbuf *pkt, int32_t wanted, int *enough);
int pkt_chain_trim_tail(netbuf *pkt, int32_t len, void *dest);
netbuf *pkt_chain_trim_head(netbuf *pkt, int32_t len, void *dest);
/* metadata mask of pkt_chain_pullup */
#define PKT_META_TIMESTAMP 0x01u
#define PKT_META_NET 0x02u
#define PKT_META_FHOST 0x04u
#define PKT_META_TYPE 0x08u
#define PKT_META_MCAST 0x10u
#define PKT_META_OPTIONS 0x20u
int pkt_chain_pullup(netbuf **pkt, int32_t len, uint32_t meta_mask);
netbuf *pkt_chain_find(const netbuf *pkt, int32_t offset, int32_t *inner);
/* Packets of a list are linked through the head's qlink. */
netbuf *pkt_list_flatten(netbuf *list);
/* A chain of buffers of the largest free size for total bytes behind
 * headroom in the first; null when the pools cannot give them all. */
netbuf *pkt_chain_alloc(uint32_t total, uint32_t headroom);
void pkt_list_free(netbuf *list);

#ifdef __cplusplus
}
#endif
