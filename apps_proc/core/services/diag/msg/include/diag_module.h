/*
 * Diagnostic services for user modules: the kernel-side handler of module
 * service numbers 65686 to 65735, bound in the module service registry.
 *
 * Every module address is checked and copied with the memory layer's
 * ownership checks before use (it must lie in the calling module's memory,
 * not merely be mapped), and nothing the module owns is read later: a
 * module's message is complete with its texts when it enters the ring.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DIAG_MODULE_FIRST_ID 65686u
#define DIAG_MODULE_ID_COUNT 50u

/* Command tables of the module (the dispatcher's; see below). */
#define DIAG_MODULE_TBL_REG 65686u         /* word0 table, word1 key, a0 the module's dispatch function,
                                              a1 its request buffer, a2 the buffer's size */
#define DIAG_MODULE_DELAYED_ID 65687u      /* the delayed-response id of its latest request */
#define DIAG_MODULE_RSP_SEND 65688u        /* word0 buffer, word1 length, a0 type */
#define DIAG_MODULE_TBL_DEREG 65689u       /* word0 key */
#define DIAG_MODULE_MSG_SEND_N 65702u      /* word0 descriptor, word1 count, a0.. arguments */
#define DIAG_MODULE_MSG_SPRINTF_N 65703u   /* the same; "%s" arguments are module strings */

#define DIAG_MODULE_LOG_SUBMIT 65718u      /* word0 record */
#define DIAG_MODULE_LOG_SET_LENGTH 65719u  /* word0 header, word1 length */
#define DIAG_MODULE_LOG_SET_CODE 65720u    /* word0 header, word1 code */
#define DIAG_MODULE_LOG_SET_TIME 65721u    /* word0 header */
#define DIAG_MODULE_LOG_STATUS 65722u      /* word0 code: 0 enabled, else -1 */
#define DIAG_MODULE_EVENT 65734u           /* word0 id */
#define DIAG_MODULE_EVENT_PAYLOAD 65735u   /* word0 id, word1 length, a0 payload */

/* The services above the message service (command tables, logs, events)
 * serve their numbers through a handler they give at their start-up:
 * first..last go to fn(id, word0, word1, a), a the ten words of the
 * argument block. */
typedef int32_t (*diag_module_part_fn)(uint32_t id, uint32_t word0, uint32_t word1, const uint32_t *a);
void diag_module_set_part(uint32_t first, uint32_t last, diag_module_part_fn fn);

/* ---- command tables of a module -------------------------------------------
 * A module registers a table laid out as the dispatcher's tables are, its
 * entries' handlers module functions. The table and its entries are copied
 * at registration (later writes do not reach them); every handler must lie
 * in the module's code, the request buffer in its own memory. The system's
 * own tables are searched first: a module cannot take over a command the
 * system answers.
 *
 * A host request for a command of the table is copied into the table's
 * request buffer (one larger than the buffer is answered with error 21, an
 * entry without handler with error 19) and the module's dispatch function
 * (that of its latest registration) is called on its callback thread,
 * through its one callback object of id DIAG_MODULE_CALLBACK_ID, with
 * (handler, request address, request length, key, delayed-response id).
 * Requests of a table with the delay flag that are command 128 get the next
 * delayed-response id; DIAG_MODULE_DELAYED_ID gives the module that of its
 * latest request.
 *
 * The module answers with DIAG_MODULE_RSP_SEND: type 1 is the response to
 * one of its unanswered requests, whose command code is its first byte (a
 * command 75 response at least 4 bytes, a command 128 response at least
 * 12); type 2 a delayed response (command 128, 12 to 6,176 bytes); any
 * other type up to 255 an error response with that code echoing the first
 * bytes of the buffer (at most 16), which answers the request it echoes.
 *
 * Registration: 0; -1 for memory that is not the module's, a handler or
 * dispatch function outside its code, a count of 0 or over
 * DIAG_MODULE_TBL_MAX_ENTRIES, no callback object to be had, or all
 * DIAG_MODULE_TBL_MAX tables taken. The same table registered again
 * replaces its registration. Removal takes the caller's tables of the key
 * only (-1 when it has none); a module that stops loses its tables. */
#define DIAG_MODULE_CALLBACK_ID 112u
#define DIAG_MODULE_TBL_MAX 128u
#define DIAG_MODULE_TBL_MAX_ENTRIES 512u
#define DIAG_MODULE_RSP_NORMAL 1u
#define DIAG_MODULE_RSP_DELAYED 2u

typedef struct __attribute__((packed)) diag_module_table {
    uint16_t delay_flag;
    uint16_t cmd_code;
    uint16_t subsysid;
    uint16_t count;
    uint16_t proc_id;
    uint16_t reserved;
    uint32_t module_slot;   /* not read */
    uint32_t entries;       /* module address of count diag_module_table_entry */
} diag_module_table;

typedef struct __attribute__((packed)) diag_module_table_entry {
    uint16_t cmd_code_lo;
    uint16_t cmd_code_hi;
    uint32_t handler;       /* module function; 0: the codes answer 19 */
    uint32_t reserved;
} diag_module_table_entry;

/* A message descriptor as a module lays it out (32-bit addresses). */
typedef struct __attribute__((packed)) msg_module_const {
    uint16_t line;
    uint16_t ss_id;
    uint32_t ss_mask;
    uint32_t fmt;     /* module address of the format */
    uint32_t fname;   /* module address of the file name (0: none) */
} msg_module_const;

/* handler(id, word0, word1, a0 .. a9) of the registry: 0 on success, -1
 * for a null or foreign module pointer and for numbers not served. */
int32_t diag_module_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0,
                             uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                             uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9);

#ifdef __cplusplus
}

static_assert(sizeof(msg_module_const) == 16);
static_assert(sizeof(diag_module_table) == 20);
static_assert(sizeof(diag_module_table_entry) == 12);
static_assert(offsetof(msg_module_const, ss_mask) == 4);
static_assert(offsetof(msg_module_const, fmt) == 8);
static_assert(offsetof(msg_module_const, fname) == 12);
#endif
