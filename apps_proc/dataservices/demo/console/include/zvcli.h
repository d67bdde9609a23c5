/*
 * The console shell's command groups as other subsystems reach them: a
 * group of command rows registered under a parent group (or the root) gets
 * a handle, and its commands appear in the shell.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zvcli_parameter {
    char *text;
    int32_t integer;
    uint8_t integer_valid;
} zvcli_parameter;

/* A row handler: (parameter count, parameters) -> 0 done, 1 error, 2 print
 * the row's usage. */
typedef int32_t (*zvcli_command_fn)(uint32_t count, zvcli_parameter *params);

typedef struct zvcli_command_row {
    zvcli_command_fn handler;
    uint8_t start_thread;
    const char *name;
    const char *usage;
    const char *description;
    void (*abort_handler)(void);
} zvcli_command_row;

typedef struct zvcli_command_group {
    const char *name;
    uint32_t row_count;
    const zvcli_command_row *rows;
} zvcli_command_group;

typedef void *zvcli_group_handle;

/* The group's handle; null on failure (a null group among them). */
zvcli_group_handle zvcli_register_command_group(zvcli_group_handle parent, const zvcli_command_group *group);
void zvcli_unregister_command_group(zvcli_group_handle handle);

#ifdef __cplusplus
}
#endif
