/*
 * Network address translation between the tethered host's network (LAN)
 * and a data interface (WAN): outbound datagrams get the WAN address and a
 * mapped port, inbound ones are mapped back, FTP control traffic has its
 * address texts rewritten, and fragments wait until their datagram's
 * translation is known. Off at start; the input hook (nat_input, ip4.h)
 * passes everything through until nat_enable switches it on.
 *
 * Every call here runs with net lock 4 held by its caller, except nat_age,
 * which takes it itself.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NAT_FIRST_PORT 1054u
#define NAT_TCP_TIMEOUT 300u     /* seconds idle */
#define NAT_UDP_TIMEOUT 120u
#define NAT_ICMP_TIMEOUT 30u
#define NAT_HOLD_SECONDS 120u    /* a fragment holder's life */
#define NAT_FRAG_BUDGET 10240u   /* bytes of fragments held at once */
#define NAT_ENTRY_LIMIT 512u     /* translation entries at once */
#define NAT_HOLDER_LIMIT 64u     /* fragment holders at once */

/* entry kinds */
#define NAT_KIND_OUTBOUND 1u
#define NAT_KIND_RULE 2u
#define NAT_KIND_FTP_DATA 4u     /* a data connection announced over FTP, not yet opened */

typedef struct nat_entry_info {
    uint32_t remote;             /* network order */
    uint32_t inside;             /* network order */
    uint16_t orig_port;          /* the inside host's port or ICMP identifier */
    uint16_t mapped_port;        /* the port on the WAN address (ICMP: the identifier) */
    uint8_t protocol;
    uint8_t state;               /* TCP: 0 new, 2 SYN out, 3 SYN in, 4 established, 5..7 closing */
    uint8_t kind;
    uint32_t idle;               /* seconds since last used */
    int32_t seq_delta;           /* bytes FTP rewriting added to the stream so far */
} nat_entry_info;

typedef struct nat_stats {
    uint32_t out_translated, in_translated;
    uint32_t out_bytes, in_bytes;
    uint32_t made_icmp, made_tcp, made_udp;
    uint32_t removed_icmp, removed_tcp, removed_udp;
    uint32_t drop_no_memory;     /* no memory for an entry or holder */
    uint32_t drop_table_full;    /* NAT_ENTRY_LIMIT entries in use */
    uint32_t drop_malformed;     /* headers not there or not sound */
    uint32_t drop_spoofed;       /* a LAN source off the LAN interface, or a LAN destination from outside */
    uint32_t drop_too_big;       /* don't-fragment and over the route's MTU */
    uint32_t drop_no_route;
    uint32_t drop_frag_budget;   /* fragment budget or holder limit reached */
    uint32_t frags_held, frags_released, frags_expired;
    uint32_t pullups;
    uint32_t ftp_rewrites;
    uint32_t ftp_refused;        /* an address text naming another host than the connection's */
} nat_stats;

/* Switches translation on (on != 0) between the interfaces of the two
 * slots, copying their addresses and masks, or off: 0, or -10 when a slot
 * has no interface or no IPv4 address. */
int nat_enable(int on, int wan_slot, int lan_slot);
/* Switches off, frees every entry, holder and held fragment, clears the
 * counters and restores the defaults. */
void nat_reset(void);
/* -1 while any translation entry exists, else 0. */
int nat_busy(void);
/* The next mapped port not in use (host order); 0 when none is free. */
uint16_t nat_new_port(void);
/* Copies up to max entries, newest first; the number of entries. */
uint32_t nat_entries(nat_entry_info *out, uint32_t max);
void nat_stats_get(nat_stats *out);

#ifdef __cplusplus
}
#endif
