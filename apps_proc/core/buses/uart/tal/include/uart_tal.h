/*
 * The UART device driver's reach into the clock driver, the pin
 * multiplexer, the interrupt controller and the GPIO interrupts: one clock,
 * pin and interrupt object per UART device, each reading its settings from
 * the UART's device properties when it is opened.
 *
 * Results: 0 success, -1 failure.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- clocks ------------------------------------------------------------------
 * Properties: "UartClockName" (required), "ManagePCLK" with "PClockName" (the
 * bus clock switched with the core clock), "ResetClock", "ClockFundFreq" (a
 * fixed source divided down instead of a generator set to each frequency),
 * and the bus-bandwidth votes "PnocVoteEnable", "PnocArbMaster",
 * "PnocArbSlave", "PnocIBval", "PnocABval", "NocapArbMaster",
 * "NocapArbSlave", "NocapIBval", "NocapABval". */
typedef struct tal_clock_ctx *tal_clock_handle;

int32_t tal_clock_open(dal_device_id device, tal_clock_handle *out);
void tal_clock_close(tal_clock_handle h);
/* Out of reset, at 1 MHz at least the first time, then on. */
int32_t tal_clock_enable(tal_clock_handle h);
int32_t tal_clock_disable(tal_clock_handle h);
/* The controller's input clock: bandwidth votes, then exactly hz (or the
 * fixed source divided by a whole divider). */
int32_t tal_clock_set_frequency(tal_clock_handle h, uint32_t hz);

/* ---- pins ---------------------------------------------------------------------
 * Properties per pin (transmit, receive, clear-to-send, ready-for-receiving):
 * "Gpio<Tx|Rx|Cts|Rfr>DataName", the board's pin name (absent: the pin is not
 * used), and "Gpio<...>Config", the pin's configuration word (the pin
 * multiplexer's, with the GPIO number). */
typedef struct tal_gpio_ctx *tal_gpio_handle;

int32_t tal_gpio_open(dal_device_id device, tal_gpio_handle *out);
int32_t tal_gpio_enable(tal_gpio_handle h);    /* every used pin as configured */
int32_t tal_gpio_disable(tal_gpio_handle h);   /* every used pin inactive */
/* The GPIO of the receive pin, where activity on the line shows. */
int32_t tal_gpio_rx_interrupt(tal_gpio_handle h, uint32_t *gpio);
void tal_gpio_close(tal_gpio_handle h);

/* ---- interrupts ------------------------------------------------------------------
 * An interrupt is named by a pair: an interrupt-controller id or a GPIO
 * number, the other 0. Its handler runs in interrupt context and signals
 * the deferred handler, which runs on an interrupt worker. */
typedef struct tal_interrupt_ctx *tal_interrupt_handle;
typedef struct tal_interrupt_id {
    uint32_t irq;
    uint32_t gpio;
} tal_interrupt_id;
typedef void (*tal_isr)(void *ctx);

/* Triggers. */
#define TAL_TRIGGER_HIGH 0u
#define TAL_TRIGGER_LOW 1u
#define TAL_TRIGGER_RISING 2u
#define TAL_TRIGGER_FALLING 3u

/* State bits of tal_interrupt_disable. */
#define TAL_INTERRUPT_PENDING 0x1u
#define TAL_INTERRUPT_RUNNING 0x2u

/* Properties: "UartIntSelBase" and "UartIntSelVal", both set or neither. */
int32_t tal_interrupt_open(dal_device_id device, tal_interrupt_handle *out);
void tal_interrupt_close(tal_interrupt_handle h);
int32_t tal_interrupt_register(tal_interrupt_handle h, const tal_interrupt_id *id,
                               uint32_t trigger, tal_isr handler, tal_isr deferred, void *ctx);
int32_t tal_interrupt_deregister(tal_interrupt_handle h, const tal_interrupt_id *id);
/* From the handler: the deferred handler is to run. */
void tal_interrupt_signal(tal_interrupt_handle h, const tal_interrupt_id *id);
/* Holds the deferred handler (nesting) and waits while it runs; returns the
 * state bits. Not from the deferred handler itself. */
uint32_t tal_interrupt_disable(tal_interrupt_handle h, const tal_interrupt_id *id);
/* Undoes one disable; at the last, a signal that came meanwhile runs. */
void tal_interrupt_enable(tal_interrupt_handle h, const tal_interrupt_id *id);
/* The interrupt's lock: what its handler and deferred handler share. */
void tal_interrupt_lock(tal_interrupt_handle h, const tal_interrupt_id *id);
void tal_interrupt_unlock(tal_interrupt_handle h, const tal_interrupt_id *id);

#ifdef __cplusplus
}
#endif
