/*
 * The console group "unitests": short tests of single operations of the
 * device application's interface (version, time, memory, print, files,
 * timers, modem identity, connection profile, SIM, message loop, SMS,
 * ADC and temperatures, I2C, virtual AT commands, HTTP transfers, the
 * firmware-update URL and version order, sleep accuracy, floating point,
 * the PDN retry policy and stored GNSS positions). The device application
 * registers the group with the console shell when its console comes up:
 *
 *   blv_unitests_register();   // the live console's blv_console
 *
 * Each test prints its progress and returns 0 for pass, non-zero for fail.
 * Settings of the tests are in the configuration file
 * "/belvra_cfg/unitests.conf" (see the console guide).
 */
#pragma once

#include <stdint.h>

#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of the run list of "start_all". */
typedef struct blv_unitests_entry {
    const char *name;
    zvcli_command_fn handler;
} blv_unitests_entry;

const zvcli_command_group *blv_unitests_group(void);

/* The run list: the tests "start_all" runs, in the group's order, ended by
 * an entry with a null name. */
const blv_unitests_entry *blv_unitests_run_list(void);

/* The "start_all" row: every test of the run list with these parameters,
 * "-----NAME PASS-----" or "-----NAME FAIL-----" after each; 0 when all
 * passed, 1 otherwise. */
int32_t blv_unitests_start_all(uint32_t count, zvcli_parameter *params);

/* The same over another zero-terminated list. */
int32_t blv_unitests_run(const blv_unitests_entry *list, uint32_t count, zvcli_parameter *params);

#define BLV_UNITESTS_CONF "/belvra_cfg/unitests.conf"

#ifdef __cplusplus
}
#endif
