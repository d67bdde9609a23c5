/*
 * The kernel stand-in's side of user modules: the module runtime that runs
 * module threads' code (module code cannot run on the host) and the
 * kernel-call page as the firmware set it.
 */
#pragma once

#include <stdint.h>

#include "zv_rtos_module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs a module thread's code from its entry. Without one a module thread
 * takes a prefetch abort at its entry. */
typedef void (*sim_module_runner)(TX_THREAD *thread, tx_module *module, uint32_t entry,
                                  uint32_t input);
void sim_kernel_module_runner_set(sim_module_runner runner);
/* The kernel-call page as the firmware set it (address 0, entry null
 * before). */
uint32_t sim_kernel_module_kernel_call(tx_module_kernel_call_fn *entry);
#define SIM_CPU_PREFETCH_ABORT 3u
/* A module thread executed a supervisor call: 5 and 6 reach the trap
 * handler (returning once the thread may execute again), anything else is
 * an undefined-instruction exception at the address. */
#define SIM_CPU_UNDEFINED_INSTRUCTION 1u
void sim_kernel_module_supervisor_call(const tx_module_trap *trap);

#ifdef __cplusplus
}
#endif
