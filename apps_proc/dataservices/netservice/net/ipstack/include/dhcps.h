/* The tethered host's side: the ECM interface, its DHCP server and the DNS
 * proxy, as the stack's start-up and tasks call them. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the ECM link ---------------------------------------------------------------- */
/* Makes interface slot the Ethernet interface "ecm<slot>" of the USB
 * network function: 1, or -1. */
int ecm_netif_init(int slot);
/* Registers the stack's receive and transmit-done callbacks with the USB
 * network function and keeps its transmit and buffer-return calls: 0, or
 * -1 when it refuses. */
int ecm_netif_register(void);
/* A new link address for "ecm5"; the host's side becomes the same address
 * with its last byte one less. 0, or -1 before the interface exists. */
int ecm_set_mac(const uint8_t mac[6]);
/* The host's side of the link. */
void ecm_peer_mac(uint8_t out[6]);
/* The DHCP server's UDP endpoint (local 67, remote 68); 0 or negative. */
int dhcps_start(void);
/* The DNS proxy's listening endpoints (port 53, IPv6 and IPv4) and an
 * empty forward table; 0 or negative. */
int dns_proxy_init(void);
void dns_proxy_close(void);
/* One second of the forward table ("dnstick"): a name the DNS client has
 * answered meanwhile goes to its requester; one still without answer after
 * 30 rounds is given up. Answers the entries still waiting. */
int dns_proxy_fwd_tick(void);
/* Serves the DNS proxy queue ("dns_proxy" task). */
void dns_proxy_serve(void);

/* ---- DHCP server ---------------------------------------------------------------- */
#define DHCPS_LEASES 10
/* "ecm5" gets addr and mask (network order); the pool is every address of
 * the subnet above addr and below the broadcast; lease in seconds. 0, or
 * -1 when "ecm5" does not exist. */
int dhcp_server_set(uint32_t addr, uint32_t mask, uint32_t lease_s);
/* Pool start and end (host order) on the first "ecm" interface; without
 * one the server is disabled. */
void dhcp_server_config(uint32_t start, uint32_t end, uint32_t lease_s);
/* The pool (host order); 0 when disabled. */
int dhcp_server_pool(uint32_t *start, uint32_t *end);
/* What a DHCP request carries. */
typedef struct dhcp_msg_info {
    uint8_t type;                  /* option 53 */
    uint8_t has_requested, has_params;
    uint32_t ciaddr, requested;    /* host order */
    char host[256];                /* option 12, or empty */
} dhcp_msg_info;
/* The checks a message gets (length, BOOTREQUEST, cookie, option 53 first)
 * and the options the server uses: 0, or -1 for a message it drops. */
int dhcp_parse(const uint8_t *msg, uint32_t len, dhcp_msg_info *out);
/* A DHCP message (its UDP data) received on ifp: 0 or negative. */
int dhcp_input(const uint8_t *msg, uint32_t len, struct netif *ifp);

/* ---- DNS proxy --------------------------------------------------------------------- */
#define DNS_PROXY_HOSTS 5
void dns_proxy_enable_a(int on);
void dns_proxy_enable_aaaa(int on);
/* Adds (or updates) a tethered host's name with its IPv4 address (host order). */
void dns_proxy_host_add(const char *name, uint32_t len, uint32_t addr);
/* 0 and the address (network order for IPv4) of a table host, else -1. */
int dns_proxy_host_lookup(const char *name, void *addr, int type);
/* Checks and queues a query (its UDP data) from a requester (so_sockaddr_in
 * as UDP delivers it): 0 queued or dropped. */
int dns_proxy_query(const uint8_t *msg, uint32_t len, const void *from);
/* The checks of a query: 0 with its name, type (1 or 28) and id, or -1. */
int dns_proxy_parse_query(const uint8_t *msg, uint32_t len, char name[256], uint16_t *type, uint16_t *id);
/* The system's own host name, answered with its own addresses. */
extern const char dns_proxy_own_name[];

#ifdef __cplusplus
}
#endif
