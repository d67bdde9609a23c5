/*
 * Diagnostic command dispatch and responses.
 *
 * Components register tables of command-code ranges with handlers; every
 * request of the host (or replayed from a file, or queued by another task)
 * goes to the handler of the first matching range. A handler builds its
 * response in a packet allocated here and returns it (or commits it
 * itself); committed responses wait until the diagnostic task sends them,
 * each as one HDLC frame. A request no table covers gets error 19 with its
 * first 16 bytes; a handler refuses a request with diagpkt_err_rsp.
 *
 * Handlers run on the diagnostic task; the allocation calls refuse any
 * other caller.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- packet headers ---------------------------------------------------- */
#define DIAGPKT_SUBSYS_CMD 75u          /* {75, subsystem, 16-bit command} */
#define DIAGPKT_SUBSYS_CMD_V2 128u      /* the same with status, delayed id, count */
#define DIAGPKT_NO_SUBSYS 255u

typedef struct __attribute__((packed)) diagpkt_subsys_hdr_type {
    uint8_t command_code;
    uint8_t subsys_id;
    uint16_t subsys_cmd_code;
} diagpkt_subsys_hdr_type;

typedef struct __attribute__((packed)) diagpkt_subsys_hdr_v2_type {
    uint8_t command_code;
    uint8_t subsys_id;
    uint16_t subsys_cmd_code;
    uint32_t status;
    uint16_t delayed_rsp_id;
    uint16_t rsp_cnt;
} diagpkt_subsys_hdr_v2_type;

/* Error responses: {code, the first bytes of the request, at most 16}. */
#define DIAG_BAD_CMD_F 19u        /* no handler */
#define DIAG_BAD_PARM_F 20u       /* the handler refused the request */
#define DIAG_BAD_LEN_F 21u        /* a subsystem request under 4 bytes */
#define DIAG_BAD_SEC_MODE_F 71u   /* access locked */
#define DIAGPKT_ERR_ECHO_MAX 16u

/* ---- tables ------------------------------------------------------------ */
/* A handler gets the request and its length and returns its response (to
 * be committed by the dispatcher), or null. */
typedef void *(*diagpkt_cmd_handler)(void *request, uint16_t length);

typedef struct diagpkt_user_table_entry_type {
    uint16_t cmd_code_lo;
    uint16_t cmd_code_hi;
    diagpkt_cmd_handler func_ptr;   /* null: the codes answer 19 */
    uint32_t reserved;
} diagpkt_user_table_entry_type;

#define DIAGPKT_PROC_UNSET 255u
#define DIAGPKT_PROC_LOCAL 1u    /* answered here only */
#define DIAGPKT_PROC_FWD 2u      /* also offered to the peripherals */
#define DIAGPKT_NOT_MODULE (-1)

typedef struct diagpkt_user_table_type {
    uint16_t delay_flag;      /* 1: responses may be delayed (command 128) */
    uint16_t cmd_code;        /* 255 plain codes; 128 version-2 subsystem commands;
                                 subsystem tables of command 75 use 255 too */
    uint16_t subsysid;        /* 255 for plain command tables */
    uint16_t count;
    uint16_t proc_id;         /* DIAGPKT_PROC_* */
    uint16_t reserved;
    int32_t module_slot;      /* a user module's table; DIAGPKT_NOT_MODULE here */
    const diagpkt_user_table_entry_type *user_table;
} diagpkt_user_table_type;

#define DIAGPKT_MAX_TABLES 128u

/* Registers a table (count 0 is ignored; a 129th table too). */
void diagpkt_tbl_reg(diagpkt_user_table_type *table);
/* Sets an unset processor id to 1, then registers. */
void diagpkt_tbl_reg_local(diagpkt_user_table_type *table);
/* Tables registered so far. */
uint32_t diagpkt_tbl_count(void);

/* ---- responses --------------------------------------------------------- */
#define DIAGPKT_MAX_RSP 8162u          /* payload of a response */
#define DIAGPKT_MAX_DELAYED_RSP 6176u  /* payload of a delayed response */

/* A response of length bytes, its first byte the code; null above
 * DIAGPKT_MAX_RSP (counted) or off the diagnostic task. With the response
 * heap full it waits for responses to be sent. */
void *diagpkt_alloc(uint8_t code, uint32_t length);
/* Subsystem responses with their header (fatal off the diagnostic task):
 * command 75; command 128 (status 0, count 0, the next delayed id when the
 * command's table may delay, else 0); a delayed command-128 response (from
 * the general heap, count 1), null above DIAGPKT_MAX_DELAYED_RSP. */
void *diagpkt_subsys_alloc(uint8_t subsys_id, uint16_t subsys_cmd, uint32_t length);
void *diagpkt_subsys_alloc_v2(uint8_t subsys_id, uint16_t subsys_cmd, uint32_t length);
void *diagpkt_subsys_alloc_v2_delay(uint8_t subsys_id, uint16_t subsys_cmd,
                                    uint16_t delayed_rsp_id, uint32_t length);

/* Version-2 header fields; fatal for a packet that is not a command 128. */
uint32_t diagpkt_subsys_get_status(const void *packet);
void diagpkt_subsys_set_status(void *packet, uint32_t status);
uint16_t diagpkt_subsys_get_delayed_rsp_id(const void *packet);
void diagpkt_subsys_reset_delayed_rsp_id(void *packet);
void diagpkt_subsys_set_rsp_cnt(void *packet, uint16_t count);

/* Subsystem id and command of a 75 or 128 request, else 255 / 0xFFFF. */
uint8_t diagpkt_subsys_get_id(const void *request);
uint16_t diagpkt_subsys_get_cmd_code(const void *request);
uint8_t diagpkt_get_cmd_code(const void *packet);
void diagpkt_set_cmd_code(void *packet, uint8_t code);

/* Only shrinks. */
void diagpkt_shorten(void *packet, uint32_t length);
/* Queues the response for sending (once: a second commit does nothing);
 * length 0 frees it. A broken guard or trailer is fatal. */
void diagpkt_commit(void *packet);
void diagpkt_delay_commit(void *packet);
/* An uncommitted response back to its heap. */
void diagpkt_free(void *packet);
/* {code, the first min(length, 16) bytes of the request}, uncommitted. */
void *diagpkt_err_rsp(uint8_t code, const void *request, uint16_t length);

/* The next delayed-response id. After 0xFFFF it stays 0xFFFF (wrap mode 0,
 * at start) or goes on at 1 (wrap mode 1; the wrap count grows). */
uint16_t diagpkt_next_delayed_id(void);
void diagpkt_set_delayed_wrap_mode(uint16_t mode);
uint16_t diagpkt_delayed_wrap_mode(void);
uint32_t diagpkt_delayed_wrap_count(void);

/* ---- dispatch ---------------------------------------------------------- */
/* A response handed to a callback instead of being sent. */
typedef void (*diagpkt_rsp_func_type)(const void *response, uint32_t length, void *param);

/* Dispatches one request (replay: it came from the host or a file rather
 * than the request queue); the response, if any, is committed. */
void diagpkt_process_request(void *request, uint16_t length, diagpkt_rsp_func_type cb,
                             void *cb_data, int replay);

/* What the transport learnt of the peripheral (the modem's diagnostic
 * service): its feature bytes, the byte after them, whether it is
 * connected, and whether forwarding compresses. */
typedef struct diagpkt_peripheral_info {
    uint8_t features[2];
    uint8_t after_features;
    uint8_t connected;
    uint8_t compressing;
} diagpkt_peripheral_info;
void diagpkt_set_peripheral_info(const diagpkt_peripheral_info *info);
void diagpkt_get_peripheral_info(diagpkt_peripheral_info *out);
/* Requests for the peripheral go here (the transport's command channel);
 * none set: they are not forwarded. */
typedef void (*diagpkt_forward_fn)(const void *request, uint16_t length);
void diagpkt_set_forward(diagpkt_forward_fn forward);

/* Control messages of a peripheral: records {32-bit id, 32-bit length,
 * data}; a record that does not hold together ends the buffer (logged). */
void diagpkt_ctrl_msg(const uint8_t *messages, uint32_t length, uint32_t peripheral);
/* Tables the peripheral registered. */
uint32_t diagpkt_peripheral_tbl_count(void);

/* The table report (selector 1 local, 0 the peripheral's): delayed
 * responses of subsystem 18 command 518 with the given id. */
void diagpkt_report_tables(uint8_t selector, uint16_t delayed_rsp_id);
/* Tables the selector reports. */
uint32_t diagpkt_count_tables(uint8_t selector);

/* Run by the diagnostic task: the committed responses, the delayed ones. */
void diagpkt_send_responses(void);
void diagpkt_send_delayed_responses(void);
/* From any context: the transport has transmit items again, so responses
 * held back for want of them are sent. */
void diagpkt_signal_responses(void);

/* ---- counters ---------------------------------------------------------- */
typedef struct diagpkt_stats_type {
    uint32_t rsp_refused;        /* responses refused for size */
    uint32_t delayed_alloc;      /* delayed responses allocated */
    uint32_t delayed_fail;       /* delayed allocations failed */
} diagpkt_stats_type;
void diagpkt_get_stats(diagpkt_stats_type *out);
void diagpkt_reset_stats(void);

#ifdef __cplusplus
}

static_assert(sizeof(diagpkt_subsys_hdr_type) == 4);
static_assert(sizeof(diagpkt_subsys_hdr_v2_type) == 12);
static_assert(offsetof(diagpkt_subsys_hdr_v2_type, status) == 4);
static_assert(offsetof(diagpkt_subsys_hdr_v2_type, delayed_rsp_id) == 8);
static_assert(offsetof(diagpkt_subsys_hdr_v2_type, rsp_cnt) == 10);
#endif
