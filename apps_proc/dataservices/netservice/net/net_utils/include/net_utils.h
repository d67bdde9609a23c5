/*
 * Module pool list: the memory of each user-module client, registered under
 * its client handle and an application type, so that results for the
 * client are placed in the module's own byte pool.
 */
#pragma once

#include <stdint.h>

#include "zv_rtos.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Application types of the records. */
#define NET_SHM_APP_DSS 0u
#define NET_SHM_APP_MAX 10u

/* A module's memory as the list knows it: its byte pool, the module's
 * uspace_pool (tx_byte_allocate and tx_byte_release on it). */
typedef struct net_shm_pool {
    TX_BYTE_POOL *byte_pool;
} net_shm_pool;

typedef struct net_shm_region {
    uint32_t handle;
    net_shm_pool *pool;       /* a kernel client's pool; null for a module's */
    uint8_t app_type;
    uint32_t value;
    uint32_t module_pool;     /* a module's registration: its description's module address */
} net_shm_region;

#define NET_SHM_REGIONS_MAX 51u

/* The list: a head record over a data-services list. */
typedef struct net_shm_list net_shm_list;
/* The list start-up made (null before). */
net_shm_list *net_shm_list_get(void);

/* Start-up: the list of user-space address records, empty (a list made
 * before is forgotten); 0, or -1 without memory (nothing kept). */
int net_utils_init(void);

/* A client's pool under (handle, application type): -2 for a type above
 * 10, -3 without memory, else net_shm_region_add's result. */
int32_t net_shm_region_register(uint32_t handle, uint32_t app_type, net_shm_pool *pool, uint32_t value);
/* Appends a copy of the record: 0; -1 for a null list or record, a full
 * list (51 records) or a failed append. */
int32_t net_shm_region_add(net_shm_list *list, const net_shm_region *record);
/* The record of a client handle and application type; null when there is
 * none (the client lives on the kernel side). The record stays valid until
 * it is deleted. */
net_shm_region *net_shm_region_find(uint32_t handle, uint8_t app_type);
/* 0 with *pool_out the record's pool; -1 without record or pool. */
int32_t net_shm_region_get_pool(uint32_t handle, uint8_t app_type, net_shm_pool **pool_out);
/* 0 deleted; -1 a null list or handle; -2 not found. */
int32_t net_shm_region_del(net_shm_list *list, uint32_t handle, uint8_t app_type);

#ifdef __cplusplus
}
#endif
