/*
 * The device tests' console groups: "blv_utility" (partitions, files, the
 * firmware environment, the clock, resets and the watchdog) and "blv_test"
 * (the customer module's tests). The device application registers them with
 * the console shell when its console comes up:
 *
 *   blv_shell_register_group(nullptr, blv_utility_group());
 *   blv_shell_register_group(nullptr, blv_test_group());
 *
 * (the two registrations blv_utility_group_register and
 * blv_test_group_register).
 *
 * Every row handler takes the words typed after the row's name and returns
 * 0 done, 1 failed (a line says why), or 2 for the shell to print the row's
 * usage (wrong word count or an unknown sub-command word).
 */
#pragma once

#include <stdint.h>

#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLV_TEST_OK 0
#define BLV_TEST_FAIL 1
#define BLV_TEST_USAGE 2

const zvcli_command_group *blv_utility_group(void);
const zvcli_command_group *blv_test_group(void);

/* What "load_dam" and "test_dam" call once the device maker's module is
 * loaded from "/datatx/zarivudez_dam.bin": the console hands the port over.
 * Given by the console before it registers the groups; null: nothing. */
void blv_test_console_handover_set(void (*handover)(void));

/* The row of a group by its name (exact), or null. */
const zvcli_command_row *blv_test_row(const zvcli_command_group *group, const char *name);

#ifdef __cplusplus
}
#endif
