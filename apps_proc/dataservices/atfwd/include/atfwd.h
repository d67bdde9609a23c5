/*
 * AT-forwarding daemon (data_atfwd): the one client of the modem's AT-forwarding service.
 * Components register AT command names with it and are called back with
 * the commands the modem forwards; each answer goes back through
 * atfwd_send_resp, guarded by a time-out (60 s, or the seconds in
 * "/datatx/atfwd_timeout_value"), and unsolicited results through
 * atfwd_send_urc. "+CFUN" (OK, then a restart) and "$ZVPWRDN" (a
 * power-off, no answer) are served by the daemon itself.
 *
 * Every call below only queues a command for the daemon's task
 * "atfwd_daemon", which runs them in order; callbacks run in that task.
 */
#pragma once

#include <stdint.h>

#include "queue.h"
#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Operation of a forwarded command, a bit set: name, "=", "?", arguments. */
typedef enum at_cmd_op {
    AT_CMD_OP_NONE = 0,
    AT_CMD_OP_NA = 1,
    AT_CMD_OP_EQ = 2,
    AT_CMD_OP_QU = 4,
    AT_CMD_OP_AR = 8,
    AT_CMD_OP_EXEC = 1,    /* name alone */
    AT_CMD_OP_READ = 5,    /* name "?" */
    AT_CMD_OP_TEST = 7,    /* name "=?" */
    AT_CMD_OP_SET = 11,    /* name "=" and arguments */
} at_cmd_op;

/* status 1: a forwarded command (op not 0, params the NUL-separated list
 * ended by an empty string, last argument its handle), a registration
 * done (op 0, the last name, the number registered) or "SYS_UP" (op 0,
 * 0); status 0: a registration failed (op 1, the whole list) or a name was
 * deregistered (op 0). The strings are valid only during the call. */
typedef void (*atfwd_cmd_cb)(int status, const char *name, const char *params, int op, int count_or_handle);

/* Called on the daemon's task each time the AT-forwarding service comes up
 * and the daemon has registered its own names. */
typedef void (*atfwd_service_up_cb)(void);
/* Called after an OK to a set command of "+IPR" has been sent. */
typedef void (*atfwd_ipr_cb)(void);
/* Called (with four zeros) after an OK to a set command of "+CMUX". */
typedef void (*atfwd_cmux_cb)(uint32_t, uint32_t, uint32_t, uint32_t);

/* Results of the posting calls. */
#define ATFWD_OK 0
#define ATFWD_NEVER_REGISTERED (-1)
#define ATFWD_BAD_ARGUMENT (-2)
#define ATFWD_NO_MEMORY (-3)
#define ATFWD_NOT_REGISTERED (-7)
#define ATFWD_NOT_PENDING (-8)

/* names: ";"-separated (null: only wait for "SYS_UP"). -2 null callback,
 * -3 no memory. */
int atfwd_reg_cmds(const char *names, atfwd_cmd_cb cb);
/* -2 null names, -1 nothing ever registered, -3. */
int atfwd_dereg_cmds(const char *names);
/* The final response of the pending command; text may be null, result 0
 * ERROR or 1 OK. -2 null name, -1 nothing ever registered, -7 name not
 * registered, -8 nothing pending, -3, -2 bad result. */
int atfwd_send_resp(const char *name, const char *text, int result);
/* -2 when either is null, -3. */
int atfwd_send_urc(const char *name, const char *text);
void atfwd_set_post_process_cbs(atfwd_cmux_cb cmux, atfwd_ipr_cb ipr);
/* Stores the one service-up callback (null: none). */
void atfwd_set_service_up_cb(atfwd_service_up_cb cb);
/* The daemon's thread (null before its task started). */
zvrt_thread atfwd_get_thread_id(void);

/* ---- the daemon's queue, for the components that post their own kinds ---- */

typedef enum atfwd_cmd_kind {
    ATFWD_CMD_REG = 0,
    ATFWD_CMD_DEREG = 1,
    ATFWD_CMD_RESP = 2,
    ATFWD_CMD_URC = 3,
    ATFWD_CMD_RESP_TIMEOUT = 4,
    ATFWD_CMD_ATHDL_EVT = 6,
    ATFWD_CMD_M2M_EVT = 7,
    ATFWD_CMD_M2M_OBJCHANGE = 8,
} atfwd_cmd_kind;

/* A queued command: allocated zeroed (sys_malloc) by the poster, freed by
 * the daemon after it ran, with every text it holds. */
typedef struct atfwd_cmd {
    q_link link;
    uint8_t kind;
    char *text;
    atfwd_cmd_cb cb;
    int32_t result;
    char *resp_text;
    char *urc_text;
    void *payload;
} atfwd_cmd;

/* Queues a command and wakes the daemon: 0; -1 (the command freed) before
 * the daemon's task has started. */
int atfwd_cmd_post(atfwd_cmd *cmd);

/* The task "atfwd_daemon" of the start-up table. */
void atfwd_daemon(uint32_t arg);

/* Module services 66327 to 66331. */
#define ATFWD_MODULE_FIRST_ID 66327u
#define ATFWD_MODULE_IDS 5u
#define ATFWD_MODULE_CALLBACK_ID 81u
/* The module-pool record of a module's AT-forwarding buffers. */
#define ATFWD_SHM_APP_TYPE 7u
/* The registry's handler of the module ids: 66327 register (a1 names, a2
 * the module's callback), 66328 deregister (a1), 66329 response (a1 name,
 * a2 text, a3 result), 66330 URC (a1 name, a2 text), 66331 -1. */
int32_t atfwd_module_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1, uint32_t a2,
                              uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
                              uint32_t a9);

#ifdef __cplusplus
}
#endif
