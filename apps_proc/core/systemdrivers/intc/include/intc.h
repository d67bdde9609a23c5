/*
 * Interrupt controller: owns every hardware interrupt of this processor.
 * Drivers register a handler with a trigger and priority and enable,
 * disable, clear and query interrupts by id; the controller's dispatch entry
 * runs the handler of each acknowledged interrupt in interrupt context.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INTC_INVALID_ID 0x7FFFFFFFu

/* Trigger codes; the distributor knows only level (2, 3) or edge (4, 5). */
#define INTC_TRIGGER_HIGH 2u
#define INTC_TRIGGER_LOW 3u
#define INTC_TRIGGER_RISING 4u
#define INTC_TRIGGER_FALLING 5u

#define INTC_DEFAULT_PRIORITY 160u

/* Registration flags: bits 31..24 priority, bits 2..0 trigger; 0 in either
 * keeps what the interrupt has. */
#define INTC_FLAGS(priority, trigger) ((((uint32_t)(priority)) << 24) | ((trigger) & 7u))

/* Entry flags. */
#define INTC_FLAG_MPM 0x1u
#define INTC_FLAG_REGISTERED 0x8u

typedef void (*intc_isr)(void *ctx);

/* "INTERRUPT_CONFIG_DATA": the configured interrupts end with id
 * INTC_INVALID_ID. */
typedef struct intc_config_irq {
    uint32_t id;
    uint8_t priority;
    const char *name;
} intc_config_irq;

typedef struct intc_controller_desc {
    uint32_t base;           /* physical */
    uint32_t dist_offset;
    uint32_t cpu_offset;
    uint32_t offset2;
    uint32_t offset3;
} intc_controller_desc;

typedef struct intc_config_data {
    uint32_t grouping;       /* 1: enable grouping and both CPU-interface groups */
    uint32_t count;          /* interrupt ids served */
    const intc_config_irq *irqs;
    const intc_controller_desc *controller;
} intc_config_data;

typedef struct dal_intc_interface {
    dal_interface base;
    dal_result (*register_isr)(dal_device_handle h, uint32_t id, intc_isr isr, void *ctx,
                               uint32_t flags);                                   /* 10 */
    dal_result (*unregister_isr)(dal_device_handle h, uint32_t id);               /* 11 */
    dal_result (*clear)(dal_device_handle h, uint32_t id);                        /* 12 */
    dal_result (*enable)(dal_device_handle h, uint32_t id);                       /* 13 */
    dal_result (*disable)(dal_device_handle h, uint32_t id);                      /* 14 */
    dal_result (*trigger)(dal_device_handle h, uint32_t id);                      /* 15 */
    dal_result (*clear_again)(dal_device_handle h, uint32_t id);                  /* 16 */
    dal_result (*pending_status)(dal_device_handle h, uint32_t id);               /* 17 */
    dal_result (*unsupported)(dal_device_handle h);                               /* 18 */
    dal_result (*set_trigger)(dal_device_handle h, uint32_t id, uint32_t trigger);/* 19 */
    dal_result (*is_pending)(dal_device_handle h, uint32_t id, uint32_t *out);    /* 20 */
    dal_result (*is_enabled)(dal_device_handle h, uint32_t id, uint32_t *out);    /* 21 */
    dal_result (*map_mpm)(dal_device_handle h, uint32_t id, uint32_t mpm_line);   /* 22 */
    dal_result (*any_pending)(dal_device_handle h, uint32_t *out);                /* 23 */
    dal_result (*power_notify)(dal_device_handle h, uint32_t event);              /* 24 */
    dal_result (*noop)(dal_device_handle h, uint32_t arg);                        /* 25 */
    dal_result (*get_trigger)(dal_device_handle h, uint32_t id, uint32_t *out);   /* 26 */
    dal_result (*id_by_name)(dal_device_handle h, const char *name, uint32_t *out); /* 27 */
    dal_result (*log_state)(dal_device_handle h, void *ulog);                     /* 28 */
} dal_intc_interface;

extern const dal_driver_info dal_intc_driver_info;

dal_result intc_register_isr(dal_device_handle h, uint32_t id, intc_isr isr, void *ctx,
                             uint32_t flags);
dal_result intc_unregister_isr(dal_device_handle h, uint32_t id);
dal_result intc_clear(dal_device_handle h, uint32_t id);
dal_result intc_enable(dal_device_handle h, uint32_t id);
dal_result intc_disable(dal_device_handle h, uint32_t id);
/* A software-generated interrupt to this processor for ids 0..15,
 * otherwise sets the id pending. */
dal_result intc_trigger(dal_device_handle h, uint32_t id);
/* 0 when pending, -1 when not. */
dal_result intc_pending_status(dal_device_handle h, uint32_t id);
dal_result intc_set_trigger(dal_device_handle h, uint32_t id, uint32_t trigger);
/* *out 1 when pending and enabled. */
dal_result intc_is_pending(dal_device_handle h, uint32_t id, uint32_t *out);
dal_result intc_is_enabled(dal_device_handle h, uint32_t id, uint32_t *out);
dal_result intc_map_mpm(dal_device_handle h, uint32_t id, uint32_t mpm_line);
dal_result intc_any_pending(dal_device_handle h, uint32_t *out);
/* *out 2 for level, 4 for edge. */
dal_result intc_get_trigger(dal_device_handle h, uint32_t id, uint32_t *out);
/* 0, or -1 with *out = INTC_INVALID_ID. */
dal_result intc_id_by_name(dal_device_handle h, const char *name, uint32_t *out);
dal_result intc_log_state(dal_device_handle h, void *ulog);

/* The dispatch entry, registered with the kernel's interrupt entry by the
 * device's Init: runs the handler of an acknowledged id; an id without
 * handler is disabled and answers 1 so that it stays disabled; ids at or
 * above the count are ignored. */
uint32_t intc_dispatch(uint32_t id);

/* Records of the "Interrupt Controller Log" go here (until it is a ULog). */
typedef void (*intc_log_hook)(const char *text);
void intc_log_hook_set(intc_log_hook hook);

#ifdef __cplusplus
}
#endif
