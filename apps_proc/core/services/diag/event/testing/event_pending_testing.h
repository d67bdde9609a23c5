/*
 * What the stand-in for the event service recorded, for tests of the
 * components that report events (until the event service exists).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EVENT_PENDING_PAYLOAD_MAX 64u

typedef struct event_pending_record {
    uint32_t id;
    uint8_t length;                               /* payload bytes kept */
    uint8_t payload[EVENT_PENDING_PAYLOAD_MAX];
    uint32_t extra_kind;
    uint32_t extra;
} event_pending_record;

/* Reports taken since the last reset (the record keeps the newest 256). */
uint32_t event_pending_count(void);
/* The index-th report since the reset: 0, or -1 when it is not kept. */
int event_pending_get(uint32_t index, event_pending_record *out);
/* Reports of that id since the reset. */
uint32_t event_pending_count_of(uint32_t id);
void event_pending_reset(void);

#ifdef __cplusplus
}
#endif
