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

/* The interface's number 1.. in the interface table; 0 when absent. */
int net_ifname_to_index(const char *ifname);
/* 1 when the interface exists, else 0. */
int zvapi_Net_Interface_Exist(const char *ifname);
/* The interface's number as the scope id: 0, -2 unknown, -1 null arguments. */
int zvapi_Net_IPv6_Get_Scope_ID(const char *ifname, uint32_t *scope_id);

#ifdef __cplusplus
}
#endif
