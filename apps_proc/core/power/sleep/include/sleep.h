/*
 * The sleep framework: puts the idle processor into the deepest low-power
 * mode that fits. Only its start-up is declared so far (sleep_pending.cpp
 * stands in for it).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The start-up function "sleep_init": the sleep logs, the low-power
 * resources (among them "/core/cpu/vdd", which keeps the CPU rail up while a
 * client votes 1), the solver and the idle callback. Runs once per graph. */
void sleep_init(void);

/* Registers the low-power resource of that name ("cpu_vdd", "cxo", "rpm",
 * "vdd_dig") with its client of "/sleep/lpr", whose requests then enable
 * its modes (bit n: mode n). An unknown name only logs a warning; a second
 * registration is fatal. */
struct npa_client;
void sleep_lpr_register(const char *name, struct npa_client *client);

/* The platform's switch of the shared-memory interrupt from a remote host
 * (0 on success): the handshake with the power processor around a deep
 * sleep enables host 6's and disables it again. */
void sleep_rpm_host_interrupt_set(int32_t (*enable)(uint32_t host), int32_t (*disable)(uint32_t host));

/* What the framework did, as lines of text: the cycles, each synthesized
 * mode and each low-power mode ("mode NAME entered N time MS"), the last
 * wake-up's reason and time, the idle plugin's state and its clients. The
 * text's length (cut to fit size, always terminated). */
uint32_t sleep_report(char *buf, uint32_t size);

#ifdef __cplusplus
}
#endif
