/*
 * AT handler: command tables served through the AT-forwarding daemon, and
 * the small utilities their handlers use.
 *
 * A component hands over a static table of rows {name, test, set, exec,
 * read handler}; every name of every listed table is registered with the
 * daemon each time the modem's service comes up, and a forwarded command
 * is turned into a call of its row's handler for the operation (7 test, 11
 * set, 1 exec, 5 read). A handler answers 0 or 1 and sends the response
 * itself (atfwd_send_resp), now or later; any other answer, a command no
 * row serves, an operation no row offers and a set command with more than
 * 12 parameters are answered ERROR with no text. Tables are added and
 * walked on the daemon's task only.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "atfwd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_CMD_PARAMS_MAX 12u
#define AT_CMD_PARAM_SLOTS 13u

/* The parameters of a set command: pointers into the command's parameter
 * list (quoted ones keep their quotes). */
typedef struct at_cmd_params {
    char *params[AT_CMD_PARAM_SLOTS];
    uint16_t count;
} at_cmd_params;

typedef int (*at_cmd_handler)(const char *name, at_cmd_params *params);

/* One row: the name with its prefix ("+M2MINIT"), then the handlers of the
 * test, set, exec and read forms (null: not offered by this row). */
typedef struct at_cmd_entry {
    const char *name;
    at_cmd_handler test;
    at_cmd_handler set;
    at_cmd_handler exec;
    at_cmd_handler read;
} at_cmd_entry;

/* One element of the list of tables, handed over for good. */
typedef struct at_cmd_table {
    struct at_cmd_table *next;
    uint16_t size;
    const at_cmd_entry *entries;
} at_cmd_table;

/* Appends *table (when it has rows) and clears the caller's pointer. Rows
 * listed already (a table added again at the next service-up) are not
 * listed twice: false, and the caller keeps its element. */
bool cmd_list_extend(at_cmd_table **table);
/* Run by the daemon at every service-up: cmdtbl_init, then cmdtbl_reg. */
void start(void);
/* Has the "+M2M" layer add its table. */
void cmdtbl_init(void);
/* Registers every name of every listed table, in list order. */
void cmdtbl_reg(void);
/* The daemon callback of every table name: copies and posts the command. */
void at_handler_fwd_cb(int status, const char *name, const char *params, int op, int count_or_handle);
/* Queues a payload of a kind the daemon runs (6, 7 or 8); -60 without
 * memory. */
int at_handler_post_event(uint8_t kind, void *payload);
/* The handler event the daemon runs for kind 6. */
typedef struct at_handler_event {
    uint8_t status;
    char *name;
    char *params;
    uint8_t op;
    int32_t count_or_handle;
} at_handler_event;
int at_handler_process(int status, const char *name, const char *params, int op, int count_or_handle);

/* ---- utilities ------------------------------------------------------------- */

void *at_handler_malloc(uint32_t size, int line);
void at_handler_free(void *ptr, int line);
char *atfwd_strdup(const char *text);
/* A new copy of the text between its double quotes (3 to 512 characters,
 * quote first and last), or null; the closing quote is overwritten. */
char *at_handler_strip_quotes(char *text);
/* 1 with *out, or 0 with *out 0: decimal with an optional "-", or "0x"
 * hexadecimal; 32-bit, at most 2,147,483,647. */
int at_handler_str_to_int(const char *text, int32_t *out);

/* A node of the handlers' id lists. */
typedef struct at_list_node {
    struct at_list_node *next;
    uint16_t id;
    void *ptr;
} at_list_node;
at_list_node *list_add(at_list_node *head, at_list_node *node);
at_list_node *list_find(at_list_node *head, uint16_t id);
void list_free(at_list_node *head);

uint16_t at_handler_rand16(void);
void at_handler_log(const char *file, int line, uint32_t level, const char *format, uint32_t a1, uint32_t a2,
                    uint32_t a3);

/* OS wrappers used by the daemon; each answers 0. */
int at_handler_mutex_init(zvrt_mutex *m);
int at_handler_mutex_lock(zvrt_mutex *m);
int at_handler_mutex_unlock(zvrt_mutex *m);
int at_handler_signal_init(zvrt_signal *s);
int at_handler_signal_set(zvrt_signal *s);

#ifdef __cplusplus
}
#endif
