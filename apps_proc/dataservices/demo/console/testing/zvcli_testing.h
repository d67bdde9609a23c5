// What tests see of the console command interpreter: its groups, its
// running command threads, a fresh state, and refused node memory.
#pragma once

#include <stdint.h>

#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Groups registered directly under the root. */
uint32_t zvcli_testing_group_count(void);
uint32_t zvcli_testing_threads_running(void);
/* 1: every new group's node is refused, as without memory. */
void zvcli_testing_refuse(int refuse);
/* Forgets every group, the line, the history and the current group. */
void zvcli_testing_reset(void);

#ifdef __cplusplus
}
#endif
