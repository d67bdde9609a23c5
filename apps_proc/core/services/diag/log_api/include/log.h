/*
 * Diagnostic log records: a component allocates a record for a 16-bit log
 * code (equipment id in bits 15..12, item in bits 11..0), fills the payload
 * whose layout the host knows by that code, and commits it to the output
 * ring, when the host has enabled the code.
 *
 * Whether a code is enabled is decided by bit masks the host sets per
 * equipment id (equipment 0..13; 14 and 15 are never enabled), each item
 * up to the equipment's highest item. Producers allocate and commit from
 * any task without locks; the diagnostic task drains the records, dropping
 * those whose code was disabled in between.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The start of every log record. */
typedef struct log_hdr_type {
    uint16_t len;      /* of the whole record, this header included */
    uint16_t code;
    uint32_t ts_lo;    /* time stamp (time_timestamp), low word first */
    uint32_t ts_hi;
} log_hdr_type;

#define LOG_HDR_SIZE 12u
#define LOG_MAX_RECORD 6172u
#define LOG_EQUIP_COUNT 16u
#define LOG_MASK_BYTES 689u           /* run-time mask of one stream */
#define LOG_FWD_ITEMS 4000u           /* items per equipment forwarded */
#define LOG_ALL_CODES (-1)
#define LOG_ON_DEMAND_SLOTS 64u

#define LOG_CODE(equip, item) ((uint16_t)(((equip) << 12) | ((item) & 0xFFF)))

/* The record (header filled in) or null: length of 12 or less, above 6172,
 * a code that is not enabled, or a full ring. */
void *log_alloc(uint16_t code, uint32_t length);
/* version 0: log_alloc; version 1: preceded by the id block {152, 1, 1, id}. */
void *log_alloc_ext(uint16_t code, uint32_t length, uint32_t version, const uint32_t *id);
/* Only shrinks: the header's length and the ring record (not below the
 * header). */
void log_shorten(void *record, uint32_t length);
void log_commit(void *record);
void log_free(void *record);
/* Copies a complete record built by the caller into a new packet: 1 when
 * sent. */
uint8_t log_submit(const void *record);
uint8_t log_submit_ext(const void *record, uint32_t version, const uint32_t *id);

void log_set_length(void *record, uint32_t length);
void log_set_code(void *record, uint16_t code);
void log_set_timestamp(void *record);
uint32_t log_get_length(const void *record);
uint16_t log_get_code(const void *record);
/* 1 when the code is enabled for stream 1 in the ready state. */
uint8_t log_status(uint16_t code);

/* ---- masks -------------------------------------------------------------- */
/* One bit, or every bit with LOG_ALL_CODES, of the run-time mask of the
 * stream (only stream 1 exists; selector 0) or of the forwarding mask. */
void log_set_mask_bit(int32_t code, int on, uint8_t selector, uint8_t stream);
void log_set_fwd_mask_bit(int32_t code, int on, uint8_t selector, uint8_t stream);
/* The highest item of an equipment (0 for 14 and 15). */
uint16_t log_highest_item(uint8_t equipment);
/* Withdraws the log kind's activity vote when no bit is set, else votes. */
void log_update_vote(void);

/* ---- logs on demand ------------------------------------------------------- */
/* Asked by the host (request 120) to log code now: the status it answers. */
typedef uint8_t (*log_on_demand_handler)(uint16_t code);
/* 1 when the code is in the table (its callback is kept) or a free slot
 * took it; 0 when the table is full or the service is not up. */
uint8_t log_on_demand_add(uint16_t code, log_on_demand_handler fn);
/* 1 when a row was removed; 0 when the code is not there or the service is
 * not up. */
uint8_t log_on_demand_remove(uint16_t code);
/* The same table under the log service's own names. */
uint8_t log_on_demand_register(uint16_t code, log_on_demand_handler fn);
uint8_t log_on_demand_unregister(uint16_t code);

/* ---- the service ------------------------------------------------------------ */
/* Start-up, from the diagnostic service's initialisation. */
void log_init(void);
/* Flushing: from ready, when a committed log has not been drained yet, the
 * masks are cleared once it has. Stopping: off once the last committed log
 * is drained (at once when none waits). */
void log_flush_begin(void);
void log_stop(void);
/* 0 off, 1 ready, 2 flushing, 3 stopping. */
uint8_t log_state(void);

/* Control messages of the peripheral about logs: 9 and 14 (a mask, 14
 * with a preset byte), 23 (its highest items). 0 when taken, -1 when it
 * does not hold together (reported; nothing changes). */
int log_ctrl_msg(uint32_t id, const uint8_t *data, uint32_t length);

/* Appends one control message to a peripheral's control channel: > 0 when
 * it was taken. */
typedef int (*log_ctrl_append_fn)(const uint8_t *message, uint32_t length, void *ctx);
/* The mask packets for a peripheral (command 9, or 14 with a preset byte):
 * one per changed equipment, or one for all off or all on. The number
 * appended. */
int log_build_fwd_mask_packets(int with_preset, log_ctrl_append_fn append, void *ctx);

#ifdef __cplusplus
}

static_assert(sizeof(log_hdr_type) == LOG_HDR_SIZE);
static_assert(offsetof(log_hdr_type, code) == 2);
static_assert(offsetof(log_hdr_type, ts_lo) == 4);
#endif
