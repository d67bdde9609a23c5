/*
 * What components reported to the event service, for the tests of the
 * components that report events: every call of the entry points is seen,
 * whether the id was enabled or not.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EVENT_TESTING_PAYLOAD_MAX 64u

typedef struct event_testing_record {
    uint32_t id;
    uint8_t length;                               /* payload bytes kept */
    uint8_t payload[EVENT_TESTING_PAYLOAD_MAX];
    uint32_t extra_kind;
    uint32_t extra;
} event_testing_record;

/* Reports seen since the last reset (the record keeps the newest 256). */
uint32_t event_testing_count(void);
/* The index-th report since the reset: 0, or -1 when it is not kept. */
int event_testing_get(uint32_t index, event_testing_record *out);
/* Reports of that id since the reset. */
uint32_t event_testing_count_of(uint32_t id);
/* Forgets what was seen and starts watching the entry points. */
void event_testing_reset(void);

#ifdef __cplusplus
}
#endif
