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

/* A module's memory as the list knows it: its byte pool. */
typedef struct net_shm_pool {
    TX_BYTE_POOL *byte_pool;
} net_shm_pool;

typedef struct net_shm_region {
    uint32_t handle;
    net_shm_pool *pool;
    uint8_t app_type;
    uint32_t value;
} net_shm_region;

/* Start-up: the list of user-space address records, empty; 0 or -1. */
int net_utils_init(void);

/* The record of a client handle and application type; null when there is
 * none (the client lives on the kernel side). */
net_shm_region *net_shm_region_find(uint32_t handle, uint8_t app_type);

#ifdef __cplusplus
}
#endif
