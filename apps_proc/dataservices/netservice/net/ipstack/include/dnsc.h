/*
 * The DNS client: per data-call interface ("rmnet_data0".."rmnet_data3",
 * index 0..3) its DNS servers and its query records, which are also the
 * answer cache. A query runs on the caller's thread and waits for its own
 * reply or its own time-out; replies come in through dns_upcall; the
 * "dnstick" task ages the records.
 */
#pragma once

#include <stdint.h>

#include "netbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DNSC_IFACES 4
#define DNSC_SERVERS 4     /* slots per interface; at most half of them per family */
#define DNSC_ANSWERS 5     /* addresses kept per family */
#define DNSC_NAME_LEN 256

#define DNSC_TYPE_A 1
#define DNSC_TYPE_PTR 12
#define DNSC_TYPE_AAAA 28
#define DNSC_TYPE_ANY (-1)

/* Results of a query besides 0 and the server's response codes 1..5. */
#define DNSC_ERR_BAD_NAME (-10)    /* invalid host name, or a cached failure */
#define DNSC_ERR_NO_MEMORY (-20)
#define DNSC_ERR_TOO_LONG (-22)    /* a name of 255 characters or more, or no memory */
#define DNSC_ERR_GONE (-23)        /* the client was removed while the query waited */
#define DNSC_ERR_NO_ANSWER (-24)
#define DNSC_ERR_NOT_READY (-27)   /* no client, or no server on the interface */

/* What a query record holds, copied out to callers. */
typedef struct dnsc_answer {
    int32_t rcode;                        /* 255 while pending, else the reply's code */
    uint16_t type;
    uint16_t n4, n6;
    uint32_t v4[DNSC_ANSWERS];            /* network order */
    uint8_t v6[DNSC_ANSWERS][16];
    char official[DNSC_NAME_LEN];         /* owner name of the first answer */
    char host[DNSC_NAME_LEN];             /* target of a PTR answer */
    uint32_t ttl_left;                    /* seconds until the answer expires */
} dnsc_answer;

/* A server slot: family 0 free, 2 IPv4, 3 IPv6. */
typedef struct dnsc_server {
    uint16_t family;
    uint32_t v4;                          /* network order */
    uint8_t v6[16];
    uint32_t scope_id;
} dnsc_server;

/* 0 when the client's state exists (made when absent), -1 without memory. */
int dnsc_init(void);
/* Frees every record, the servers and the state. */
void dnsc_deinit(void);
/* 1 while the client's state exists. */
int dnsc_exists(void);
/* One ageing round ("dnstick"). */
void dnsc_tick(void);
/* 1 while any interface holds a record. */
int dnsc_active(void);
/* Frees every record of all interfaces. */
void dnsc_flush(void);

/* The index 0..3 of a data-call interface name; -1 for any other name. */
int dnsc_iface_index(const char *ifname);
/* 1 for a valid host name (labels of letters, digits and inner "-"). */
int dnc_validate_hostname(const char *name);

/* Resolves name (type A or AAAA) on interface iface: 0 and *out, the
 * server's code 1..5, or a DNSC_ERR_* code. */
int dnsc_query(const char *name, int type, dnsc_answer *out, int iface);
/* As dnsc_query, for a name that may end in "."; logs the outcome. */
int in46_reshost(const char *name, int type, dnsc_answer *out, int iface);
/* Resolves name for the stack's own users: dotted IPv4 text goes straight
 * into *v4; else an A query on interface 0 when v4 is given and, failing
 * that, an AAAA query when v6 is given, the first address of the answer
 * out. 0, or the query's error (-10 without the client). With
 * DNSC_RESOLVE_RETRY a query answered with code 1 is asked again for up
 * to 20 s. */
#define DNSC_RESOLVE_RETRY 0x4u
int dnsc_resolve_any(const char *name, uint32_t *v4, uint8_t *v6, uint32_t flags);
/* The cached record of name and type (DNSC_TYPE_ANY: any): 0, -10 or -24. */
int dnsc_lookup(const char *name, dnsc_answer *out, int type, int iface);
/* Records held on an interface (any state). */
int dnsc_record_count(int iface);

/* Servers of an interface, under the client's lock. slot 0xFFFF: the
 * first free one. 0 or the interface's codes (-1, -12, -20021, -20022,
 * -20024). */
int dnsc_add_server_slot(int iface, uint32_t slot, const char *text);
int dnsc_del_server_slot(int iface, uint32_t slot);
int dnsc_server_list(int iface, dnsc_server out[DNSC_SERVERS]);
/* The reply time-out, 500..65535 ms: 0, or -1 (kept as it was). */
int dnsc_timeout_set(uint32_t ms);
uint32_t dnsc_timeout_get(void);

/* Errors, queries started, replies received, accepted answer records, and
 * two kept at 0. */
void dnsc_stats_get(uint32_t out[6]);
void dnsc_stats_clear(void);

/* The checks and the walk a reply gets, on a reply of exactly len bytes:
 * 0 (answers in *out) or the error state 2..7. */
int dnsc_reply_parse(const uint8_t *msg, uint32_t len, dnsc_answer *out);

/* The UDP layer's hand-over of a datagram from port 53 received for local
 * port dport: 2 when it is no reply the client waits for (the UDP layer
 * then delivers it as usual); anything else means it was taken and the
 * UDP layer frees it. */
int dns_upcall(netbuf *pkt, const void *sender, uint16_t dport);

#ifdef __cplusplus
}
#endif
