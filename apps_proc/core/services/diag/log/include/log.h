/*
 * Diagnostic log records: a component allocates a record for a 16-bit log
 * code (equipment id in bits 15..12, item in bits 11..0), fills the payload
 * whose layout the host knows by that code, and commits it to the output
 * ring, when the host has enabled the code.
 *
 * The log service is not built yet: log_pending.cpp stands in for it.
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

/* The record (header filled in) or null: length of 12 or less, above 6172,
 * a code that is not enabled, or a full ring. */
void *log_alloc(uint16_t code, uint32_t length);
/* version 0: log_alloc; version 1: preceded by the id block {152, 1, 1, id}. */
void *log_alloc_ext(uint16_t code, uint32_t length, uint32_t version, const uint32_t *id);
void log_commit(void *record);
void log_free(void *record);
/* Copies a complete record built by the caller into a new packet: 1 when
 * sent. */
uint8_t log_submit(const void *record);
uint8_t log_submit_ext(const void *record, uint32_t version, const uint32_t *id);

void log_set_length(void *record, uint32_t length);
void log_set_code(void *record, uint16_t code);
void log_set_timestamp(void *record);
/* 1 when the code is enabled. */
uint8_t log_status(uint16_t code);

#ifdef __cplusplus
}

static_assert(sizeof(log_hdr_type) == LOG_HDR_SIZE);
static_assert(offsetof(log_hdr_type, code) == 2);
static_assert(offsetof(log_hdr_type, ts_lo) == 4);
#endif
