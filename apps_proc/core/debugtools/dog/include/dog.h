/*
 * Watchdog service: the task "dog" kicks the hardware watchdog every 100 ms
 * and, once a second, counts down a timeout per registered client; a client
 * that stops reporting for its whole timeout is a fatal error naming its
 * slot. Until the start-up groups are done ("initgroups"), a guard limits
 * start-up to 40 s.
 */
#pragma once

#include <stdint.h>

#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registers of the application processor's watchdog. */
#define DOG_HW_BASE 0x0B017000u
#define DOG_HW_RESET 0x04u        /* write 1: restart the count */
#define DOG_HW_ENABLE 0x08u
#define DOG_HW_STATUS 0x0Cu       /* bit 1: barked */
#define DOG_HW_BARK_TIME 0x10u
#define DOG_HW_BITE_TIME 0x14u
#define DOG_HW_BARK_IRQ 19u

#define DOG_BARK_TIME 0x3000u
#define DOG_BARK_TIME_LONG 0x3FFFu
#define DOG_BITE_TIME 12787u

#define DOG_MAX_CLIENTS 15u
#define DOG_HANDLE_XOR 0x600DF1D0u   /* handle = slot ^ DOG_HANDLE_XOR */

typedef uint32_t dog_report_type;

/* Start-up (group 0): empties the client table and creates its lock. */
void dog_init(void);
/* Entry of the start-up task "dog". */
void dog_task(uint32_t arg);

/* The caller's thread name goes into the slot; the same key reuses its
 * slot and restarts its count. Timeouts are whole seconds, rounded; under
 * 500 ms a client is never declared starved. A 16th key, or a caller
 * without a thread name, is a fatal error. */
dog_report_type dog_register_client(uint32_t key, uint32_t timeout_ms);
/* Restarts the client's count; a handle that names no slot is ignored. */
void dog_report(dog_report_type handle);
/* How often to report, in ms (485 for 2 s, 5045 for 60 s, else an eighth
 * of the timeout); counts as a report. Fatal for a bad handle. */
uint32_t dog_get_report_period(dog_report_type handle);
/* Frees the slot; fatal for a bad handle. */
void dog_deregister_client(dog_report_type handle);
/* 1 stops, 0 resumes the per-second countdown of the clients. */
void dog_monitor_set(uint32_t stop);

/* Kicks the hardware (not after a frozen forced bite). */
void dog_hw_kick(void);
/* 1 turns the watchdog off (before sleep), 0 on again; the kick timer stops
 * and resumes with it. Called from a thread with interrupts enabled: the
 * kick timer is the timer service's, whose lock it may have to wait for. */
void dog_hw_enable_set(uint32_t disable);
/* 1 when the watchdog has barked since the last kick. */
uint32_t dog_hw_status(void);
void dog_hw_bark_time_long(void);
/* The chip resets at once. */
[[noreturn]] void dog_force_bite(void);
/* The same, and nothing kicks the watchdog any more meanwhile. */
[[noreturn]] void dog_force_bite_freeze(void);

/* Sets the mask bits on the signal when the named event is signalled.
 * 1 registered, 0 not. */
int dog_register_event_signal(const char *name, zvrt_signal *signal, uint32_t mask);

#ifdef __cplusplus
}
#endif
