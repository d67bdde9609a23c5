/*
 * What tests can ask the bus arbiter: a client's first pair and the request
 * in force, a node's sums; a test's interconnect in place of the device
 * configuration's; starting the arbiter on a chip without the power
 * processor or the bus clocks.
 */
#pragma once

#include <stdint.h>

#include "icb_config.h"
#include "icbarb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct icbarb_testing_client {
    int live;
    uint32_t pairs;
    icbarb_master_slave first_pair;
    uint64_t ib, ab;              /* the first pair's request in force (0 once completed) */
    uint32_t requests;            /* issued */
    uint32_t completes;
} icbarb_testing_client;

/* 0 with the live client of that name, -1 for none. */
int icbarb_testing_get(const char *name, icbarb_testing_client *out);
/* A master's (master != 0) or slave's average sums per class and need. */
int icbarb_testing_node(int master, uint32_t id, uint64_t ab[3], uint64_t *need);
/* Node updates queued and not yet committed. */
uint32_t icbarb_testing_queued(void);


/* Null: the device configuration's again. */
void icbarb_testing_use_tables(const icb_tables *tables);

/* Marks what the arbiter waits for and this chip lacks (the protocol, the
 * bus clocks) as there, then starts it. */
void icbarb_testing_start(void);

#ifdef __cplusplus
}
#endif
