/*
 * The sleep framework: puts the idle processor into the deepest low-power
 * mode that fits. Only its start-up is declared so far (sleep_pending.cpp
 * stands in for it).
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The start-up function "sleep_init": the low-power resources, among them
 * "/core/cpu/vdd", which keeps the CPU rail up while a client votes 1.
 * Runs once per graph. */
void sleep_init(void);

#ifdef __cplusplus
}
#endif
