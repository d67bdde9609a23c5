/*
 * What the time-tick device's stand-in recorded of the bandwidth votes
 * (timetick_vote_pending.cpp).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct timetick_pending_vote {
    uint32_t client;        /* the client word of the last vote or withdrawal */
    uint32_t value;         /* the bandwidth in force, 0 after a withdrawal */
    uint32_t votes;
    uint32_t withdrawals;
} timetick_pending_vote;

timetick_pending_vote timetick_pending_votes(void);
void timetick_pending_reset(void);

#ifdef __cplusplus
}
#endif
