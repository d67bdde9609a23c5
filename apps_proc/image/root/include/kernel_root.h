/*
 * The image's start of the system: what "kernel_root" runs once the kernel
 * is up -- the service registry, the start-up framework over the system's
 * start-up table, then the processor-exception loop -- and the start-up
 * record that hands the kernel's tick to the interrupt controller.
 */
#pragma once

#include "rcinit_table.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called by the image before the reset: gives start-up kernel_root's body,
 * the fatal path its pre-reset sequence and the start-up framework its
 * table (the system's, rcinit_system_table.h). */
void kernel_root_install(const rcinit_table *table);

/* Start-up init function (group 0): the periodic 10 ms tick from the
 * system timer's compare (interrupt 42). */
void zvrt_timer_task(void);

#ifdef __cplusplus
}
#endif
