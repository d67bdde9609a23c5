/*
 * Software-event tracer: software writes trace data and numbered events to
 * stimulus ports of the STM, which stamps them and carries them to the
 * trace sink the trace control layer chose.
 *
 * Writers are registered clients (each owns a port and is tagged with an
 * entity and a protocol) or anonymous events (ids 0..119). Nothing is
 * written unless the tracer is on, the writer's entity or event is on and
 * the port exists. Writes take no lock.
 */
#pragma once

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tracer_client_node *tracer_client_handle;

/* Results of the switching operations. */
enum {
    TRACER_RETURN_SUCCESS = 0,
    TRACER_RETURN_ALREADY = 1,
    TRACER_RETURN_NOT_TRACING = 2,   /* done, but the hardware is not tracing */
    TRACER_RETURN_CONFIG_NONE = 128, /* no configuration word or no tracer */
    TRACER_RETURN_HW_FAILED = 129,
    TRACER_RETURN_NOT_INITIALISED = 130,
    TRACER_RETURN_BAD_ID = 131,
};

/* Options of a write: bit 0 time stamp, bit 1 guaranteed. */
#define TRACER_OPT_TIMESTAMP 0x1u
#define TRACER_OPT_GUARANTEED 0x2u

#define TRACER_ENTITY_EVENTS 2u     /* the event channel: not a client's entity */
#define TRACER_ENTITY_ALL 255u
#define TRACER_EVENT_ALL 0xFFFFFFFFu
#define TRACER_EVENT_ID_COUNT 120u

/* The configuration word: the marker in bits 16..31 says the rest is ours;
 * bit 1 turns the default events on at initialisation. */
#define TRACER_CONFIG_MARKER 0x7ACEu
#define TRACER_CONFIG_DEFAULT_EVENTS 0x2u

#define TRACER_TAG "ZVDSS_TAG_0000322F16B4"

/* Start-up: initialises the tracer, obtains the ports and writes event 104. */
void tracer_simple(void);
/* Once: state, defaults, the diagnostic table, the rate limiter, the port
 * device. */
void tracer_init(void);
void tracer_ports_init(void);
void tracer_ports_deinit(void);

int tracer_client_register(tracer_client_handle *handle, uint32_t entity, uint32_t protocol);
int tracer_client_unregister(tracer_client_handle *handle);
int tracer_client_set_context(tracer_client_handle handle, uint32_t id);
int tracer_data_write(tracer_client_handle handle, uint32_t options, uint32_t length, const void *data, ...);
int tracer_data_vwrite(tracer_client_handle handle, uint32_t options, uint32_t length, const void *data,
                       va_list args);
int tracer_event(tracer_client_handle handle, uint32_t event_id);
int tracer_event_simple(uint32_t event_id);
int tracer_event_simple_vargs(uint32_t event_id, uint32_t count, ...);

int tracer_set_state(int on);
int tracer_entity_control(uint32_t entity, int on);
int tracer_event_control(uint32_t event_id, int on);

int tracer_is_initialized(void);
int tracer_output_ready(void);
int tracer_is_enabled(void);
int tracer_entity_is_on(uint32_t entity);
int tracer_event_is_on(uint32_t event_id);
uint32_t tracer_entity_count(void);
uint32_t tracer_event_count(void);
/* 32 bytes; 0, or -1 for a buffer too small. */
int tracer_entity_bitmap_get(uint8_t *buffer, uint32_t size);
/* size bytes from index × size of the 16-byte event bitmap, zeros past it. */
int tracer_event_bitmap_get(uint8_t *buffer, uint32_t index, uint32_t size);
/* The whole tag with its terminator into a longer buffer; else its last
 * size characters without one. */
int tracer_tag_get(char *buffer, uint32_t size);
int tracer_config_word_set(uint32_t value);
uint32_t tracer_rate_limit_get(void);
void tracer_rate_limit_set(uint32_t bytes_per_ms);
uint32_t tracer_event_max(void);
/* The trace hardware is on (the control layer's trace clock). */
int tracer_hw_is_on(void);

/* Writes test texts and events; mode 0 puts the defaults back afterwards,
 * mode 1 leaves everything on. 0, or 1 when no client could be had. */
int tracer_self_test(uint32_t mode);

#ifdef __cplusplus
}
#endif
