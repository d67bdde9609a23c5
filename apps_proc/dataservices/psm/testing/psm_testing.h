/*
 * Test support for the power-saving-mode daemon: where its power-down goes
 * (the system monitor unless a test says otherwise), and forgetting its
 * state between tests.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct psm_testing_power_ops {
    int (*hibernate)(uint32_t ms);   /* the system monitor's hibernation */
    void (*poweroff)(void);
    void (*restart)(void);
} psm_testing_power_ops;

/* Null: the system monitor's calls again. */
void psm_testing_set_power_ops(const psm_testing_power_ops *ops);
/* Forgets the slots, the vote list, the daemon's and the modem interface's
 * state and pipes (run with no daemon task running). */
void psm_testing_reset(void);

#ifdef __cplusplus
}
#endif
