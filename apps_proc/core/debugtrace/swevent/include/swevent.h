/*
 * Software events of the low layers (start-up, try/throw): numbered points
 * that the software-event tracer writes to the trace hardware once it is
 * up. Until the tracer gives its writer (at its initialisation), an event
 * goes nowhere. Safe from any thread; takes no lock.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up: group g begins (SWEVENT_GROUP_BEGIN + g); a task hand-shook. */
#define SWEVENT_GROUP_BEGIN 46u
#define SWEVENT_HANDSHAKE 66u
/* A throw nobody catches: the fatal error follows. */
#define SWEVENT_RCXH_FATAL 102u

typedef int (*swevent_writer)(uint32_t event_id);

void swevent_emit(uint32_t event_id);
/* The tracer's writer; null takes it back. */
void swevent_set_writer(swevent_writer writer);

#ifdef __cplusplus
}
#endif
