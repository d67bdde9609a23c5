/*
 * GPIO interrupts (device 0x20000AB, also 0x200008B): handlers for the
 * chip's GPIO pins. An interrupt reaches this processor through the shared
 * summary line, demultiplexed here, or through one of the direct-connect
 * lines, each bound to one GPIO. GPIOs that must wake the chip are routed to
 * the wake-up controller; while any other GPIO interrupt is enabled the
 * crystal oscillator is kept on by a power vote.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DAL_DEVICE_ID_GPIOINT 0x20000ABu
#define DAL_DEVICE_ID_GPIOINT_ALT 0x200008Bu

#define GPIOINT_GPIOS 63u

/* Triggers. */
#define GPIOINT_TRIGGER_HIGH 0u
#define GPIOINT_TRIGGER_LOW 1u
#define GPIOINT_TRIGGER_RISING 2u
#define GPIOINT_TRIGGER_FALLING 3u
#define GPIOINT_TRIGGER_DUAL_EDGE 4u

/* Registration flags: a direct-connect line is required, with a priority
 * for it in bits 23..16. */
#define GPIOINT_FLAG_DIRECT_CONNECT 0x10u
#define GPIOINT_FLAG_PRIORITY(p) (((uint32_t)(p) & 0xFFu) << 16)

typedef void (*gpioint_isr)(void *ctx);

/* "DIRECT_CONNECT_CONFIG_MAP": one entry per direct-connect line. */
#define GPIOINT_LINE_FREE 0xFFFFu
typedef struct gpioint_direct_connect {
    uint32_t gpio;           /* bound GPIO, GPIOINT_LINE_FREE when free */
    uint32_t line;           /* 0..7 */
    uint32_t interrupt_id;
} gpioint_direct_connect;

/* Device operations; results 0 or -1. */
typedef struct dal_gpioint_interface {
    dal_interface base;
    dal_result (*set_trigger)(dal_device_handle h, uint32_t gpio, uint32_t trigger);        /* 10 */
    dal_result (*register_isr)(dal_device_handle h, uint32_t gpio, uint32_t trigger,
                               gpioint_isr isr, void *ctx);                                 /* 11 */
    dal_result (*deregister_isr)(dal_device_handle h, uint32_t gpio, gpioint_isr isr);      /* 12 */
    dal_result (*is_enabled)(dal_device_handle h, uint32_t gpio, uint32_t *out);            /* 13 */
    dal_result (*is_pending)(dal_device_handle h, uint32_t gpio, uint32_t *out);            /* 14 */
    dal_result (*unsupported15)(dal_device_handle h);                                       /* 15 */
    dal_result (*nothing16)(dal_device_handle h);                                           /* 16 */
    dal_result (*disable)(dal_device_handle h, uint32_t gpio);                              /* 17 */
    dal_result (*enable)(dal_device_handle h, uint32_t gpio);                               /* 18 */
    dal_result (*unsupported19)(dal_device_handle h);                                       /* 19 */
    dal_result (*unsupported20)(dal_device_handle h);                                       /* 20 */
    dal_result (*map_mpm)(dal_device_handle h, uint32_t gpio, uint32_t mpm_line);           /* 21 */
    dal_result (*unsupported22)(dal_device_handle h);                                       /* 22 */
    dal_result (*trigger)(dal_device_handle h, uint32_t gpio);                              /* 23 */
    dal_result (*clear)(dal_device_handle h, uint32_t gpio);                                /* 24 */
    dal_result (*is_set)(dal_device_handle h, uint32_t gpio, uint32_t *out);                /* 25 */
    dal_result (*register_isr_ex)(dal_device_handle h, uint32_t gpio, uint32_t trigger,
                                  gpioint_isr isr, void *ctx, uint32_t flags);              /* 26 */
} dal_gpioint_interface;

extern const dal_driver_info dal_gpioint_driver_info;

/* Start-up init (group 0): lets clients attach and attaches once. */
void gpioint(void);

dal_result gpioint_set_trigger(dal_device_handle h, uint32_t gpio, uint32_t trigger);
dal_result gpioint_register_isr(dal_device_handle h, uint32_t gpio, uint32_t trigger,
                                gpioint_isr isr, void *ctx);
/* Flags GPIOINT_FLAG_*: without a direct-connect flag the GPIO still takes a
 * free line when its trigger allows (anything but both edges). */
dal_result gpioint_register_isr_ex(dal_device_handle h, uint32_t gpio, uint32_t trigger,
                                   gpioint_isr isr, void *ctx, uint32_t flags);
/* Only the handler that is registered. */
dal_result gpioint_deregister_isr(dal_device_handle h, uint32_t gpio, gpioint_isr isr);
dal_result gpioint_is_enabled(dal_device_handle h, uint32_t gpio, uint32_t *out);
/* *out 1 while pending and enabled. */
dal_result gpioint_is_pending(dal_device_handle h, uint32_t gpio, uint32_t *out);
dal_result gpioint_disable(dal_device_handle h, uint32_t gpio);
dal_result gpioint_enable(dal_device_handle h, uint32_t gpio);
/* The GPIO wakes the chip through that wake-up controller input. */
dal_result gpioint_map_mpm(dal_device_handle h, uint32_t gpio, uint32_t mpm_line);
/* Raises the interrupt in software (a registered handler is needed). */
dal_result gpioint_trigger(dal_device_handle h, uint32_t gpio);
dal_result gpioint_clear(dal_device_handle h, uint32_t gpio);
/* *out the raw status of the pin. */
dal_result gpioint_is_set(dal_device_handle h, uint32_t gpio, uint32_t *out);

/* The last interrupts taken on the summary line, oldest first (at most 50):
 * copies at most max records and returns how many. */
typedef struct gpioint_event {
    uint64_t timestamp;      /* 19.2 MHz ticks */
    uint32_t gpio;
} gpioint_event;
uint32_t gpioint_events(gpioint_event *out, uint32_t max);

#ifdef __cplusplus
}
#endif
