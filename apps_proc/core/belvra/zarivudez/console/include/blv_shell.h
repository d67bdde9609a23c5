/*
 * The live console on debug UART 1: it starts in AT mode (each line is an
 * AT command for the modem) and "blv" or "exit" switches it to the command
 * shell "BLV_Shell", a tree of the system's command groups typed as in the
 * console command interpreter (zvcli.h): same records, word splitting and
 * lookup by name or list number.
 *
 * List numbers: root 1 Help, 2 Exit, 3 mp_tool, 4 Reboot, then its
 * subgroups; any other group 1 Help, 2 Up, 3 Root, 4 Exit, 5 Reboot, then
 * its rows and subgroups.
 */
#pragma once

#include <stdint.h>

#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLV_SHELL_POOL_SIZE 61440u   /* the console's own memory */
#define BLV_SHELL_LINE_MAX 255u      /* characters of a typed line */

/* Creates the console's pool and its thread "ZVCLI DAM Thread"; 0. */
int blv_shell_start(void);
/* The console thread's body (never returns while the system runs). */
void blv_shell_thread(uint32_t input);

/* The group under parent (null: the root), its node from the console's
 * pool; null for a null group, an unknown parent, no lock or no memory. */
zvcli_group_handle blv_shell_register_group(zvcli_group_handle parent, const zvcli_command_group *group);
/* Removes the group and its subgroups; null and unknown handles are
 * ignored. */
void blv_shell_unregister_group(zvcli_group_handle handle);
void blv_shell_show_list_and_prompt(void);
/* Calls and forgets the abort handler of the last inline command. */
void blv_shell_abort(void);

/* The wait of an inline row that runs until it is stopped: on the
 * console's thread it watches the port meanwhile, and Ctrl-C calls and
 * forgets the row's abort handler and ends the wait early (1); other typed
 * bytes are kept for the line editor once the row has returned. Elsewhere a
 * plain sleep. 0 when the ticks passed. */
int blv_shell_inline_wait(uint32_t ticks);

/* Runs one command line through the registered groups from the root, as
 * the shell runs a typed line (the line being typed and the current group
 * stay as they are); *result is the row's result (0 for a row started in
 * its own thread or a group listed, -1 for a word that names nothing).
 * 0, or -1 for a null or overlong line, no lock, or another line running. */
int blv_shell_run_line(const char *line, int32_t *result);
/* Typed bytes to the line editor; 0, or -1 without the lock. */
int32_t blv_shell_input(uint32_t length, const char *bytes);
/* The prompt (shell mode only) and the partly typed line again. */
void blv_shell_prompt(void);

/* Set once the device maker's module owns the port: the console stops
 * reading it. */
void blv_shell_pause(void);

/* What the console thread runs once before its banner: the device
 * application's registration of its command groups. Given by the start-up
 * hook before blv_shell_start. */
void blv_shell_groups_hook_set(void (*hook)(void));

#ifdef __cplusplus
}
#endif
