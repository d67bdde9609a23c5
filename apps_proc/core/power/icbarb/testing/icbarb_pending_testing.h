/*
 * What the stand-in for the bus arbiter recorded (until the arbiter exists).
 */
#pragma once

#include <stdint.h>

#include "icbarb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct icbarb_pending_client {
    int live;                     /* created, not destroyed */
    uint32_t pairs;
    icbarb_master_slave first_pair;
    uint64_t ib, ab;              /* the first pair's request in force (0 once completed) */
    uint32_t requests;            /* issued */
    uint32_t completes;
} icbarb_pending_client;

/* 0 with the last client of that name, -1 for none. */
int icbarb_pending_get(const char *name, icbarb_pending_client *out);
/* Forgets every client. */
void icbarb_pending_reset(void);

#ifdef __cplusplus
}
#endif
