/*
 * The console command interpreter: a tree of command groups, each a
 * constant table of command rows, fed with typed bytes. A line's words name
 * groups and rows by name (any case) or by list number; the row's handler
 * runs inline or in a command thread of its own.
 *
 * List numbers in a group: the built-in rows first (root: 1 Help, 2 Exit;
 * any other group: 1 Help, 2 Up, 3 Root), then the group's rows in table
 * order, then its subgroups in registration order.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One word of a typed line. */
typedef struct zvcli_parameter {
    char *text;           /* the NUL-terminated word */
    int32_t value;        /* its integer value, or 0; a list number once the word names an entry */
    uint32_t value_valid; /* 1 when the whole word is an integer */
} zvcli_parameter;

/* (parameter count, first parameter or null) -> 0 done, 1 error, 2 print
 * the row's usage. */
typedef int32_t (*zvcli_command_fn)(uint32_t count, zvcli_parameter *params);

typedef struct zvcli_command_row {
    zvcli_command_fn handler;
    uint32_t run_in_thread; /* nonzero: the handler runs in its own "Command Thread" */
    const char *name;
    const char *usage;
    const char *description;
    int (*abort_handler)(void); /* asks a running command to stop; may be null */
} zvcli_command_row;

/* Constant data of the registering component, valid while registered. */
typedef struct zvcli_command_group {
    const char *name;
    uint32_t row_count;
    const zvcli_command_row *rows;
} zvcli_command_group;

typedef void *zvcli_group_handle;

/* A command of a group that a user module registered, as the group's owner
 * receives it: the row within the group's rows (its list number minus 3, so
 * the first row is 1), the parameter count and the parameters (null when
 * none). For a module, the record and its parameters lie in the module's
 * own memory. */
typedef struct zvcli_command_request {
    uint8_t row;
    uint32_t count;
    zvcli_parameter *params;
} zvcli_command_request;

#define ZVCLI_LINE_MAX 256u       /* characters of a typed line */
#define ZVCLI_WORDS_MAX 21u       /* words of a line; the rest is ignored */
#define ZVCLI_THREADS_MAX 5u      /* command threads running at once */

/* Clears the line, the history and the abort slot and makes the root the
 * current group; registered groups stay. 1. */
int32_t zvcli_init(void);

/* zvcli_register_command_group: the group under parent (null: the root);
 * null for a null group, a parent that is not registered, or no memory for
 * the node. */
zvcli_group_handle zvcli_group_add(zvcli_group_handle parent, const zvcli_command_group *group);
/* zvcli_unregister_command_group: removes the group and its subgroups;
 * null and unknown handles are ignored. */
void zvcli_group_remove(zvcli_group_handle handle);

/* Typed bytes to the line editor; 0, or the lock's failure. */
int32_t zvcli_input(uint32_t length, const char *bytes);
void zvcli_show_list_and_prompt(void);
/* Calls and forgets the abort handler of the last inline command. */
void zvcli_abort(void);

/* The console print of every command: the format gains a carriage return
 * (and is cut to 511 characters). The handle is not used. */
void zvcli_printf(zvcli_group_handle handle, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* The usage block of a row under its list number. */
void zvcli_print_usage(int32_t number, const zvcli_command_row *row);

/* The word as an integer: 1 with *value, or 0 (and *value 0). "0x"/"0X"
 * starts hexadecimal (no sign); otherwise decimal, "-" negative; a value
 * that does not fit 32 bits (a decimal one 31) is no integer. */
uint32_t zvcli_parse_integer(const char *word, int32_t *value);

/* Built-in rows. */
int32_t zvcli_cmd_help(uint32_t count, zvcli_parameter *params);
int32_t zvcli_cmd_exit(uint32_t count, zvcli_parameter *params);
int32_t zvcli_cmd_up(uint32_t count, zvcli_parameter *params);
int32_t zvcli_cmd_root(uint32_t count, zvcli_parameter *params);

/* The module path: a command of a group's own rows (list number 4 or more)
 * under the top-level group top is first offered to it. It answers 1 when
 * top belongs to a user module, the command then run there (or refused) and
 * its result, a usage block included, dealt with; 0 lets the row's handler
 * run. It runs without the interpreter's lock. Null removes it. */
typedef int32_t (*zvcli_module_path_fn)(zvcli_group_handle top, int32_t number, const zvcli_command_row *row,
                                        uint32_t count, zvcli_parameter *params);
void zvcli_module_path_set(zvcli_module_path_fn fn);

/* Everything the interpreter prints is also handed to one observer (the
 * image's control socket answers a line with it); null stops it. The
 * observer runs in the printing thread and must not print. */
typedef void (*zvcli_output_fn)(const char *text, uint32_t length, void *user);
void zvcli_output_observer_set(zvcli_output_fn fn, void *user);

#ifdef __cplusplus
}
#endif
