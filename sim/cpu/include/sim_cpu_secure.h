/*
 * The chip's secure world behind the processor's secure monitor call: the
 * handler that answers sim_cpu_smc when no test has set one of its own
 * (sim_cpu_set_smc_handler). sim_cpu_reset forgets a test's handler, not
 * the secure world. For the chip (sim/tz) only.
 */
#pragma once

#include "sim_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

void sim_cpu_set_secure_world(sim_smc_handler handler);

#ifdef __cplusplus
}
#endif
