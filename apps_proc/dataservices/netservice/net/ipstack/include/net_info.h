/*
 * Ping and the network information calls of applications: ICMP echo for
 * IPv4 and IPv6 with results, and the interfaces' names, numbers and
 * addresses.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NET_ERR_SCOPE_NOT_FOUND (-20022)

/* ---- ping ----------------------------------------------------------------------------- */
#define ZVAPI_PING_DST 0x01u
#define ZVAPI_PING_SRC 0x02u
#define ZVAPI_PING_SIZE 0x04u
#define ZVAPI_PING_TIMEOUT 0x08u
#define ZVAPI_PING_TTL 0x10u
#define ZVAPI_PING6_HOP_LIMIT 0x20u

typedef struct zvapi_ping_opts {
    uint32_t dst, src;          /* network order; src 0: none */
    uint32_t size, timeout_ms;
} zvapi_ping_opts;
typedef struct zvapi_ping_opts_mask {
    uint32_t mask;
    uint32_t dst, src, size, timeout_ms;
    uint8_t ttl;
} zvapi_ping_opts_mask;
typedef struct zvapi_ping6_opts_mask {
    uint32_t mask;
    uint8_t dst[64];            /* the 16-byte address first */
    uint8_t src[64];
    uint32_t size, timeout_ms;
    const char *ifname;
    uint8_t hop_limit;
} zvapi_ping6_opts_mask;
typedef struct zvapi_ping_result {
    int32_t type, code;
    char text[128];
} zvapi_ping_result;
typedef struct zvapi_ping_result_ttl {
    int32_t type, code;
    char text[128];
    uint8_t ttl;
} zvapi_ping_result_ttl;

/* One echo of size bytes, 1000 ms: 0 answered, 1 time-out, -1 failure,
 * -20021 an invalid destination. */
int zvapi_Net_Ping(uint32_t dst, uint32_t size);
int zvapi_Net_Ping_With_Result(const zvapi_ping_opts *opts, zvapi_ping_result *out);
int zvapi_Net_Ping_With_Options(const zvapi_ping_opts_mask *opts, zvapi_ping_result_ttl *out);
/* IPv6 echo with options: the destination and source bits are required. */
int zvapi_Net_Ping6_With_Options(const zvapi_ping6_opts_mask *opts, zvapi_ping_result_ttl *out);
/* IPv6 echo without mask: the source all zero for none, the interface
 * null for none. */
typedef struct zvapi_ping6_opts {
    uint8_t dst[16];
    uint8_t src[16];
    uint32_t size, timeout_ms;
    const char *ifname;
} zvapi_ping6_opts;
/* One IPv6 echo of size bytes, 1000 ms, over the named interface (or
 * none): 0 answered, 1 time-out, -1 failure. */
int zvapi_Net_Ping6(const uint8_t dst[16], uint32_t size, const char *ifname);
int zvapi_Net_Ping6_With_Result(const zvapi_ping6_opts *opts, zvapi_ping_result *out);
/* The text of an ICMP answer (prev when the pair has none) and *result 0
 * for an echo reply, else -1. */
const char *ping_result_text(int32_t type, int32_t code, const char *prev, int *result);
const char *ping6_result_text(int32_t type, int32_t code, const char *prev, int *result);

/* ---- addresses ------------------------------------------------------------------------ */
#define ZVAPI_IPV4_GET 0
#define ZVAPI_IPV4_SET 1
/* Set (address and mask required; gateway optional) replaces only what the
 * interface already has non-zero; get copies out what is non-zero. 0, -1
 * (unknown interface or command), -20021. */
int zvapi_Net_IPv4_Config(const char *ifname, int32_t command, uint32_t *addr, uint32_t *mask, uint32_t *gw);
/* Lifetimes in seconds; from 223,696 s (valid) and 223,697 s (preferred) on
 * infinite. 0 or -1. */
int zvapi_Net_IPv6_Add_Prefix(const char *ifname, const uint8_t prefix[16], uint32_t len, uint32_t preferred_s,
                              uint32_t valid_s);

/* ---- routes and interface lists ------------------------------------------------------ */
#define ZVAPI_ROUTE_ADD 0
#define ZVAPI_ROUTE_DEL 1
#define ZVAPI_ROUTE_LIST 2
#define ZVAPI_IP4_ROUTES_MAX 16u
#define ZVAPI_IP6_ROUTES_MAX 50u
#define ZVAPI_IFNAMES_MAX 6u

typedef struct zvapi_ip4_route_entry {
    uint32_t reserved;
    uint32_t dst, mask, next_hop;   /* network order */
    uint8_t reserved2[8];
    char ifname[20];
} zvapi_ip4_route_entry;
typedef struct zvapi_ip4_route_list {
    uint32_t count;
    zvapi_ip4_route_entry route[ZVAPI_IP4_ROUTES_MAX];
} zvapi_ip4_route_list;
typedef struct zvapi_ip6_route_entry {
    uint8_t prefix[16];
    uint32_t prefix_len;
    uint8_t next_hop[16];
    uint32_t metric;
    uint32_t router_index;
    char ifname[20];
} zvapi_ip6_route_entry;
typedef struct zvapi_ip6_route_list {
    uint32_t count;
    zvapi_ip6_route_entry route[ZVAPI_IP6_ROUTES_MAX];
} zvapi_ip6_route_list;
typedef struct zvapi_ifname_entry {
    uint32_t if_index;
    char name[12];
    uint32_t ipv4_configured;   /* 1 when the interface has its IPv4 address */
} zvapi_ifname_entry;

/* Add (0), delete (1) or list (2) routes; every pointer required. 0 or -1. */
int zvapi_Net_IPv4_Route(const char *ifname, int32_t command, const uint32_t *dst, const uint32_t *mask,
                         const uint32_t *gw, zvapi_ip4_route_list *list);
int zvapi_Net_IPv6_Route(const char *ifname, int32_t command, const uint8_t *prefix, const uint32_t *prefix_len,
                         const uint8_t *next_hop, zvapi_ip6_route_list *list);
/* Global, link-local, fourth and third address records, then the prefix
 * lengths of link-local, global, fourth and third. 0 or -1. */
int zvapi_Net_IPv6_Get_Address(const char *ifname, uint8_t *global, uint8_t *link_local, uint8_t *fourth,
                               uint8_t *third, uint32_t *ll_len, uint32_t *global_len, uint32_t *fourth_len,
                               uint32_t *third_len);
/* Fills list (room for ZVAPI_IFNAMES_MAX); the number of entries. */
int zvapi_Net_Get_All_Ifnames(zvapi_ifname_entry *list);
/* Copies the interface's link address into *buf (room for 8) and its
 * length: 0; -1 null arguments, -3 unknown interface, -2 no link address. */
int zvapi_Net_Interface_Get_Physical_Address(const char *ifname, uint8_t **buf, uint32_t *len);

/* The interface's number 1.. in the interface table; 0 when absent. */
int net_ifname_to_index(const char *ifname);
/* 1 when the interface exists, else 0. */
int zvapi_Net_Interface_Exist(const char *ifname);
/* The interface's number as the scope id: 0, -2 unknown, -1 null arguments. */
int zvapi_Net_IPv6_Get_Scope_ID(const char *ifname, uint32_t *scope_id);

#ifdef __cplusplus
}
#endif
