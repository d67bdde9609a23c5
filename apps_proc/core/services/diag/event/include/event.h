/*
 * Diagnostic event reports: any component reports an event id (0..3,234)
 * with an optional payload; the event service time-stamps, queues and packs
 * the events for the host when the host has enabled the id.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EVENT_ID_MAX 3234u

/* Extra value kinds of the _ext forms. */
#define EVENT_EXTRA_NONE 0u
#define EVENT_EXTRA_U32 1u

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

#ifdef __cplusplus
}
#endif
