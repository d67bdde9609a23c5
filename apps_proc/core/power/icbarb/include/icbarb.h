/*
 * Bus arbiter: drivers that move data across the interconnect say how much
 * bandwidth they need between a master and a slave port. A client names its
 * master-slave pairs once; each request gives, per pair, a bandwidth request
 * record; complete withdraws the request, destroy ends the client.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The start-up function "icbarb": the arbiter and its power resource
 * "/icb/arbiter", whose existence tells drivers the arbiter takes clients. */
void icbarb_init(void);

/* A route the client's requests cross. */
typedef struct icbarb_master_slave {
    uint32_t master;
    uint32_t slave;
} icbarb_master_slave;

/* Request types: bytes over windows (0, 3; 6 with a latency), peak with the
 * average as a percentage of it (1, 4; 7 with a latency), peak and average
 * given (2, 5; 8 with a latency). */
enum {
    ICBARB_REQUEST_TYPE_BYTES = 0,
    ICBARB_REQUEST_TYPE_PERCENT = 1,
    ICBARB_REQUEST_TYPE_IB_AB = 2,
};

/* One pair's request: 32 bytes, eight words. */
typedef struct icbarb_request {
    uint32_t type;
    uint32_t unused;
    uint64_t value;        /* type 2: the peak (instantaneous) bandwidth, bytes/s */
    uint32_t words[4];     /* type 2: words 0, 1 the average bandwidth (64 bits) */
} icbarb_request;

typedef struct icbarb_client *icbarb_client_handle;

/* Results of icbarb_issue_request. */
#define ICBARB_OK 0
#define ICBARB_ERROR 2              /* null client or array, or an invalid request */
#define ICBARB_ERROR_COUNT 5        /* the count is not the client's pair count */

/* A client suppressible by sleep (the drivers' kind); null on failure. */
icbarb_client_handle icbarb_create_client(const char *name, const icbarb_master_slave *pairs,
                                          uint32_t count);
uint32_t icbarb_issue_request(icbarb_client_handle client, const icbarb_request *requests,
                              uint32_t count);
void icbarb_complete_request(icbarb_client_handle client);
void icbarb_destroy_client(icbarb_client_handle client);

#ifdef __cplusplus
}
#endif
