/*
 * The DNS client's interface for applications: start and stop on behalf of
 * its users (counted), the DNS servers of each data-call interface, and
 * names resolved into address records or host entries.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVAPI_DNSC_START 1
#define ZVAPI_DNSC_STOP 2
#define ZVAPI_DNSC_ANY_SLOT 0xFFFFu

typedef struct ip46addr {
    uint16_t type;   /* 2 IPv4, 3 IPv6 (0: a free slot in a server list) */
    union {
        uint32_t addr4;      /* network order */
        uint8_t addr6[16];
    } a;
} ip46addr;

typedef struct zvapi_dnsc_servers {
    ip46addr server[4];
} zvapi_dnsc_servers;

/* The caller's host entry: h_name a zeroed text buffer (or null);
 * h_addr_list null or up to five text buffers (16 bytes each for IPv4,
 * 48 for IPv6). */
typedef struct zv_hostent {
    char *h_name;
    char **h_aliases;   /* not used */
    int32_t h_addrtype;
    int32_t h_length;
    char **h_addr_list;
} zv_hostent;

int zvapi_Net_DNSc_Command(int32_t command);
int zvapi_Net_DNSc_Is_Started(void);
int zvapi_Net_DNSc_Reshost_on_iface(const char *name, ip46addr *addr, const char *ifname);
int zvapi_Net_DNSc_Reshost(const char *name, ip46addr *addr);
int zvapi_Net_DNSc_Add_Server_on_iface(const char *text, uint32_t slot, const char *ifname);
int zvapi_Net_DNSc_Add_Server(const char *text, uint32_t slot);
int zvapi_Net_DNSc_Del_Server_on_iface(uint32_t slot, const char *ifname);
int zvapi_Net_DNSc_Del_Server(uint32_t slot);
int zvapi_Net_DNSc_Get_Server_List(zvapi_dnsc_servers *out, uint32_t iface);
int zvapi_Net_DNSc_Get_Server_Index(const char *text, uint32_t *index, const char *ifname);
int zvapi_Net_DNSc_Set_Client_timeout(uint32_t ms);
int zvapi_Net_DNSc_Host_By_Name(const char *name, zv_hostent *out);
int zvapi_Net_DNSc_Host_By_Name2(const char *name, int32_t family, zv_hostent *out);

#ifdef __cplusplus
}
#endif
