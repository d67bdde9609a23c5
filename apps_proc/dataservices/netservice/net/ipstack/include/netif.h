/*
 * Network interfaces of the IP stack: the six interface records, the
 * receive queue that drivers fill, the demultiplexer that "netmain" runs,
 * the IPv4 link send; address configuration by the network manager, the
 * packet-pool profiles and the text dumps of the stack's queues.
 */
#pragma once

#include <stdint.h>

#include "netbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NETIF_SLOTS 6u
#define NETIF_NAME_LEN 20u

/* flags */
#define NF_ETHER 0x0001u
#define NF_MCAST 0x0002u
#define NF_ADMIN_CTL 0x0004u
#define NF_NBPROT 0x0008u      /* the driver sets link type and data pointer */
#define NF_CHAINS 0x0010u      /* the driver takes chained packets */
#define NF_IEEE48 0x0020u
#define NF_IEEE64 0x0040u
#define NF_IPV6 0x0080u
#define NF_IP6_FIXED 0x1000u

/* MIB interface types */
#define NETIF_TYPE_ETHER 6u
#define NETIF_TYPE_PPP 23u
#define NETIF_TYPE_LOOPBACK 24u
#define NETIF_TYPE_SLIP 28u
#define NETIF_TYPE_SPECIAL 206u
#define NETIF_TYPE_SPECIAL_NOHDR1 207u
#define NETIF_TYPE_SPECIAL_NOHDR2 208u
#define NETIF_TYPE_RAWIP 209u

#define NETIF_UP 1u
#define NETIF_DOWN 2u

/* The interface entry of RFC 1213, in its order. */
typedef struct netif_mib {
    uint32_t ifIndex;
    const char *ifDescr;
    uint32_t ifType;
    uint32_t ifMtu;
    uint32_t ifSpeed;
    uint8_t *ifPhysAddress;
    uint32_t ifAdminStatus;
    uint32_t ifOperStatus;
    uint32_t ifLastChange;
    uint32_t ifInOctets, ifInUcastPkts, ifInNUcastPkts, ifInDiscards, ifInErrors, ifInUnknownProtos;
    uint32_t ifOutOctets, ifOutUcastPkts, ifOutNUcastPkts, ifOutDiscards, ifOutErrors, ifOutQLen;
} netif_mib;

/* An IPv6 address slot of an interface (global, link-local, auxiliary). */
typedef struct netif_ip6_addr {
    uint8_t addr[16];
    uint8_t prefix_len;
    uint8_t state;      /* 0 none, 1 valid */
} netif_ip6_addr;

#define NETIF_IP6_GLOBAL 0u
#define NETIF_IP6_LINKLOCAL 1u
#define NETIF_IP6_AUX 2u

/* The interface's IPv6 part; the IPv6 layer adds its own state behind ext. */
typedef struct netif_ip6 {
    netif_ip6_addr addrs[3];
    uint8_t substitute[16];
    uint8_t substitute_set;
    uint32_t mtu;
    uint32_t dad_transmits;
    uint32_t admin_status;    /* 1 up, 2 down */
    uint32_t oper_status;
    uint32_t in_receives, in_discards, out_requests, out_discards;
    void *ext;                /* the IPv6 layer's per-interface state */
} netif_ip6;

struct netif;
typedef int (*netif_init_fn)(int slot);
typedef int (*netif_raw_send_fn)(struct netif *ifp, uint8_t *data, uint32_t len);
typedef int (*netif_pkt_send_fn)(netbuf *pkt);
typedef int (*netif_close_fn)(int slot);
typedef int (*netif_reg_type_fn)(uint16_t type, struct netif *ifp);
typedef void (*netif_poll_fn)(int slot);
typedef int (*netif_admin_fn)(struct netif *ifp, uint32_t status);
typedef void (*netif_mcast_fn)(void *group);

typedef struct netif {
    struct netif *next;
    char name[NETIF_NAME_LEN];
    netif_init_fn n_init;
    netif_raw_send_fn raw_send;
    netif_pkt_send_fn pkt_send;
    netif_close_fn n_close;
    netif_reg_type_fn reg_type;
    netif_poll_fn poll;
    int32_t lnh;              /* link header length */
    int32_t mtu;
    uint32_t n_ipaddr;        /* network order */
    uint32_t snmask;
    uint32_t n_defgw;
    uint32_t subnet_bc;
    uint32_t zero_bc;
    uint32_t net_bc;
    int32_t n_hal;            /* link address length */
    netif_mib mib;            /* the netif_status record: admin and oper status */
    netif_mib *n_mib;
    uint16_t n_flags;
    netif_admin_fn n_setstate;
    netif_ip6 ip6;
    netif_mcast_fn n_mcastlist;
    void *mc_list;            /* IPv4 group records */
    uint8_t ha[8];            /* the link address */
} netif;

/* ---- the interface list ---------------------------------------------------- */
netif *if_list(void);
uint32_t if_count(void);
netif *if_find(const char *name);
netif *if_by_index(int n);
int if_index(const netif *ifp);
int if_register_link_type(uint16_t type);
int if_set_state(netif *ifp, uint32_t status);
void if_default_mask(int slot);
int is_link_broadcast(const netif *ifp, const uint8_t *link_hdr);
/* Largest link header and MTU over the interfaces (after start). */
int32_t if_max_lnh(void);
int32_t if_max_mtu(void);

/* ---- interfaces made and deleted at run time -------------------------------- */
/* Marks an interface made by netif_add (a bit of n_flags no other flag uses). */
#define NETIF_FLAG_DYNAMIC 0x2000u
#define NETIF_STATE_REMOVE 4u   /* n_setstate's code before a removal */
typedef int (*netif_add_init_fn)(netif *ifp, void *arg);
/* A new interface after the others: -22 when six exist, -20 without
 * memory; init fills it in (its result returned when not 0); -11 when its
 * link header or MTU exceeds the largest the stack started with. The name
 * (null: none) keeps at most 18 characters. It starts down. */
int netif_add(netif_add_init_fn init, const char *name, void *arg);
/* Deletes an interface netif_add made once it is down (-13 otherwise);
 * its n_setstate hook may refuse with its code; -10 when not listed. The
 * later interfaces move down one place. */
int netif_remove(netif *ifp);
/* Aborts every socket bound to ifp (net lock 4 held by the caller). */
void netif_abort_sockets(netif *ifp);

/* ---- the receive queue --------------------------------------------------------- */
/* Drivers: appends pkt (its net, type and data set as the interface's flags
 * ask) under net lock 1 and wakes "netmain". */
void net_rcvdq_put(netbuf *pkt);
pktq *net_rcvdq(void);
void pktdemux(void);
int ip_raw_send(netbuf *pkt, uint32_t next_hop);

/* ---- address configuration ------------------------------------------------------- */
#define NET_AF_INET 2u
#define NET_AF_INET6 3u
#define NET_ERR_INVALID_ADDR (-20021)
typedef struct netif_addr_info {
    uint16_t family;
    union { uint32_t v4; uint8_t v6[16]; } addr;
    union { uint32_t v4; uint8_t v6[16]; } gateway;
    uint32_t subnet_mask;
} netif_addr_info;
int netif_config_addrs(const char *name, netif_addr_info *info, uint32_t mtu);
int netif_clear_addrs(const char *name, uint16_t family);
int netif_set_ip6_aux_addr(const char *name, const uint8_t addr[16]);
int netif_clear_ip6_aux_addr(const char *name);

/* ---- packet-pool profiles -------------------------------------------------------------- */
int buf_profile_get(const pk_pool_row **table, uint32_t *rows, uint32_t *profile);
int buf_profile_select(uint32_t profile);
int buf_profile_set_custom(const pk_pool_row *rows, uint32_t count);
int buf_profile_set_id(uint32_t profile, const pk_pool_row *rows, uint32_t count);
int zvapi_Net_Get_Buf_Profile(const pk_pool_row **table, uint32_t *rows, uint32_t *profile);
int zvapi_Net_Set_Buf_Profile(uint32_t profile);
int zvapi_Net_Set_Custom_Buf_Profile(const pk_pool_row *rows, uint32_t count);

/* ---- dumps into a caller's 300-byte text ------------------------------------------------ */
#define NET_DUMP_LEN 300u
int net_dump_pools_total(char *text);
int net_dump_pool(uint32_t index, char *text);
int net_dump_rcvdq(char *text);
int net_dump_socket_queues(char *text);
int net_dump_mbufq(char *text);

#ifdef __cplusplus
}
#endif
