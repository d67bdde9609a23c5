/*
 * The USB BAM state machine: keeps the hardware-DMA pipes (the trace port's)
 * and the core's low-power mode consistent across host ready, connect,
 * configure, suspend, resume and reset. It runs on the adaptation-layer
 * task, one event at a time.
 *
 * An event is a 32-bit value: class in the upper 16 bits, id in the lower.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    HSU_BAM_SM_NIL_EVT = 0,
    HSU_HOST_READY_RISE_EVT = 1,   /* class 1 */
    HSU_HOST_READY_FALL_EVT = 2,   /* class 1 */
    HSU_BUS_SUSPEND_EVT = 3,       /* class 2 */
    HSU_BUS_RESUME_EVT = 4,        /* class 2 */
    HSU_BUS_RESET_EVT = 5,         /* class 2 */
    HSU_BUS_CONFIGURED_EVT = 6,    /* class 2 */
    HSU_IPA_SUSPEND_COMPLETE_IND_EVT = 7,   /* class 3 */
    HSU_IPA_DATA_ACTIVITY_EVT = 8,          /* class 3 */
    HSU_TIMER_EVT = 9,                      /* class 4 */
};
#define HSU_BAM_SM_EVENT(cls, id) (((uint32_t)(cls) << 16) | (uint32_t)(id))

enum {
    HSU_BAM_SM_FLOW_ENABLED_STATE = 1,
    HSU_BAM_SM_FLOW_DISABLED_FROM_FORCE_SHUTDOWN = 3,
    HSU_BAM_SM_ENUMERATION_WITH_AP = 5,
    HSU_BAM_SM_FLOW_DISABLED_FROM_SUSPEND = 7,
    HSU_BAM_SM_BOOTUP_FLOW_DISABLED = 9,
};

/* State 3, and the bus-mode listener registered (fatal when the table is
 * full). */
void hsu_bam_sm_init(void);
/* Queues the event on the adaptation-layer task. */
void hsu_bam_sm_post(uint32_t event);
/* Host ready: 1 rises, 0 falls (queued). */
void hsu_no_ecm_bam_sm_notify_host_ready(int ready);
typedef void (*hsu_bam_sm_device_ready_cb)(int ready, void *data);
void hsu_bam_sm_register_set_device_ready(hsu_bam_sm_device_ready_cb cb, void *data);
/* Runs an event (on the adaptation-layer task, under the giant lock). An
 * event the current state cannot take is fatal. */
void hsu_bam_sm_transition(uint32_t event);
/* 1 when the current state takes the event without a fatal error (it may
 * discard it): a known id with its own class and a way through. */
int hsu_bam_sm_event_acceptable(uint32_t event);
uint8_t hsu_bam_sm_state(void);
uint8_t hsu_bam_sm_previous_state(void);
/* The trace port's pipes exist: bus resets become events. The current
 * state. */
int hsu_bam_sm_mark_trace_pipe(void);

#ifdef __cplusplus
}
#endif
