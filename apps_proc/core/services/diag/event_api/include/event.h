/*
 * Diagnostic event reports: any component reports an event id (0..3,234)
 * with an optional payload; the event service time-stamps, queues and packs
 * the events for the host when the host has enabled the id.
 *
 * Reports wait in the event heap of the diagnostic service; the diagnostic
 * task packs queued events into one report packet (command 96) when enough
 * bytes wait or when the stale timer expires, and writes it to the output
 * ring. Events lost to a full heap are reported later by the drop event
 * (id 0, payload the number lost).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EVENT_ID_MAX 3234u
#define EVENT_MASK_BYTES 405u          /* ids 0..3,234, one bit each */
#define EVENT_FWD_MASK_BYTES 500u      /* ids 0..3,999 of the peripherals */
#define EVENT_DROP_ID 0u

/* Extra value kinds of the _ext forms. */
#define EVENT_EXTRA_NONE 0u
#define EVENT_EXTRA_U32 1u

/* Consumer bits of a record. */
#define EVENT_CONSUMER_LOCAL 0x01u
#define EVENT_CONSUMER_FWD 0x80u

/* 1 when the event was taken, 0 when its id is disabled, no record could be
 * had, or (with a zero length or null payload) it was reported without
 * payload. The _ext forms also carry an extra value (kind 1: one 32-bit
 * value); a kind above 1, or kind 1 without the value, takes nothing. */
int event_report(uint32_t id);
int event_report_payload(uint32_t id, uint8_t length, const void *payload);
int event_report_ext(uint32_t id, uint32_t extra_kind, const uint32_t *extra);
int event_report_payload_ext(uint32_t id, uint8_t length, const void *payload, uint32_t extra_kind,
                             const uint32_t *extra);

/* Counters of the service: events allocated (a drop event counts 2) and
 * events lost. */
void event_get_counts(uint32_t *allocated, uint32_t *lost);
void event_reset_counts(void);

/* ---- the service (the diagnostic task's side) --------------------------- */
/* Start-up, from the diagnostic service's initialisation: masks of stream 1
 * all on, reporting off, the queue empty, the command tables registered. */
void event_init(void);
/* 1 when the id's mask bit is set (and the service is up). */
int event_mask_enabled(uint32_t id);
/* Signal 0x10 of the diagnostic task: a report is due. */
void event_signal_report(void);
/* Run by the diagnostic task: packs queued events into one report. */
void event_send_report(void);
/* Run by the diagnostic task when the stale timer expired. */
void event_stale_expired(void);
/* Sets (on) or clears the bits of the reporting switch; bit 0 enables
 * reports. With nothing left on, the stale timer stops. */
void event_set_reporting(int on, uint8_t bits);
uint8_t event_reporting(void);
/* Makes stream 1 the current one: its masks are the only ones, so what
 * changes is the reporting switch, which follows the stream's status (1 all
 * off: off; 2 all on or 3 a list: on). 1 when switched, 0 for another
 * stream. */
int event_switch_stream(uint8_t stream);
/* Reporting goes off once the report holding the newest queued event is
 * written. */
void event_flush_begin(void);
void event_set_limits(uint32_t trigger_bytes, uint32_t events_per_report, uint32_t bytes_per_report);
/* 0 stops the stale timer. */
void event_set_stale_time(uint32_t ms);
/* Every mask bit (and forwarding bit) on or off, with the reporting switch:
 * what command 96 does; the host going away turns them off. */
void event_set_all_masks(int on);
/* Bytes queued for the next report. */
uint32_t event_queued_bytes(void);

/* Control messages of the peripheral about events: 10 and 15 (masks, 15
 * with a preset byte), 22 (the last event id). 0 when taken, -1 when the
 * message does not hold together (reported, nothing changed). */
int event_ctrl_msg(uint32_t id, const uint8_t *data, uint32_t length);

/* Appends one control message to a peripheral's control channel: > 0 when
 * it was taken. */
typedef int (*event_ctrl_append_fn)(const uint8_t *message, uint32_t length, void *ctx);
/* The event mask packet for a peripheral (command 10, or 15 with a preset
 * byte when with_preset): 1 when it was appended. */
int event_build_fwd_mask_packets(int with_preset, event_ctrl_append_fn append, void *ctx);

#ifdef __cplusplus
}
#endif
