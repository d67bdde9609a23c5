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

/* 1 when the event was taken, 0 when its id is disabled, no record could be
 * had, or (with a zero length or null payload) it was reported without
 * payload. */
int event_report(uint32_t id);
int event_report_payload(uint32_t id, uint8_t length, const void *payload);

#ifdef __cplusplus
}
#endif
