/*
 * Where message time stamps come from: until the time of day installs its
 * source (at its start-up), msg_timestamp counts from power-on.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The time of day as a time stamp (time_svc.h); null: from power-on. */
typedef uint64_t (*msg_timestamp_source_fn)(void);
void msg_timestamp_source_set(msg_timestamp_source_fn source);

#ifdef __cplusplus
}
#endif
