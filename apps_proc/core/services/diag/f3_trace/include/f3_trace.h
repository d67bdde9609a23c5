/*
 * F3 RAM trace: a copy of recent F3 messages kept in a 64 KB ring of RAM,
 * whether or not a host is connected, for tools that read the memory after
 * a crash. Each message is a compact record {magic, control word,
 * descriptor token, optional time stamp, arguments shrunk to the fewest
 * bytes}. Records follow each other around the ring and overwrite the
 * oldest bytes; the ring is never read back by the system.
 *
 * The ring and its header lie at a fixed physical address in the image's
 * data, so that a dump of the memory finds them (a chip reset writes both
 * to f3trace.bin in the run directory).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define F3_TRACE_RING_SIZE 0x10000u
#define F3_TRACE_HEADER_SIZE 52u
#define F3_TRACE_VERSION_LEN 40u
/* The ring, then its header directly after it. */
#define F3_TRACE_RING_PHYS 0x81800000u
#define F3_TRACE_HEADER_PHYS (F3_TRACE_RING_PHYS + F3_TRACE_RING_SIZE)
#define F3_TRACE_MAGIC 0xA55A6BB6u

/* Control byte. */
#define F3_TRACE_CONTROL_ON 0x01u
#define F3_TRACE_CONTROL_PACKETS_ONLY 0x08u   /* only messages that went to the host */
/* Detail byte: bits 3..7 are the five level bits accepted. */
#define F3_TRACE_DETAIL_ARGS 0x01u
#define F3_TRACE_DETAIL_TIME 0x02u
#define F3_TRACE_DETAIL_UPPER 0x04u           /* every level bit above bit 4 too */

/* Where the configuration last came from. */
#define F3_TRACE_SOURCE_NONE 0u
#define F3_TRACE_SOURCE_NV 1u
#define F3_TRACE_SOURCE_DEVCFG 2u
#define F3_TRACE_SOURCE_DIAG 3u

/* Control word of a record. */
#define F3_TRACE_CW_ARGS 0x0001u
#define F3_TRACE_CW_TIME 0x0002u
#define F3_TRACE_CW_ALWAYS 0x2000u

/* Saves one message: its constant descriptor (the level mask is the word at
 * offset 4), count 32-bit arguments, the diagnostic packet built for it (or
 * none) and its kind (0 full, 1 hashed compact, 2 text compact). */
void f3_trace_save_msg(const void *descriptor, const uint32_t *arguments, uint32_t count,
                       const void *packet, uint32_t kind);

/* Stores the two configuration bytes; returns the new level mask. */
uint32_t diag_f3_trace_set_config(uint8_t control, uint8_t detail);

/* Start-up init functions: the ring and the command table; the settings of
 * the device configuration ("diag_f3_trace"); then those of the NV items. */
void diag_f3_trace(void);
void diag_f3_trace_devcfg(void);
void diag_f3_trace_nvcfg(void);

/* NV items (item files of one byte each): 0 control, 1 detail, 2 the
 * number of files (not read). */
#define F3_TRACE_NV_CONTROL 0u
#define F3_TRACE_NV_DETAIL 1u
#define F3_TRACE_NV_MAX_FILES 2u
/* Makes sure the items' list files exist. */
void f3_trace_nv_init(void);
/* 0 with the item read, 1 on failure. */
uint32_t f3_trace_nv_read(uint32_t index, uint32_t size, void *buffer);

/* Subsystem 18 command 526: {header, 32-bit version 0, 32-bit control,
 * 32-bit detail}; answers {header, 32-bit status 0}. */
void *f3_trace_diag_config_handler(void *request, uint16_t length);

/* The trace's state, for tools and tests. */
typedef struct f3_trace_info {
    uint8_t control;
    uint8_t detail;
    uint8_t wrapped;
    uint8_t source;
    uint32_t initialised;
    uint32_t level_mask;
    uint32_t write_index;
} f3_trace_info;
void f3_trace_get_info(f3_trace_info *out);

#ifdef __cplusplus
}
#endif
