/*
 * The IP stack's operating-system port: the stack clock, event objects, the
 * fourteen net locks, sleeps, task creation, the port timer list, exit hooks
 * and the stack's random numbers. Every other layer of the stack takes its
 * locks, time and wake-ups from here.
 */
#pragma once

#include <stdint.h>

#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- internal results shared by the stack's layers ----------------------- */
#define NET_OK 0
#define NET_QUEUED 1
#define NET_NOT_MINE 2          /* not for this layer: dropped quietly */
#define NET_ERR_NOBODY (-10)    /* nobody took the packet, or a bad parameter */
#define NET_ERR_MALFORMED (-11)
#define NET_ERR_NOT_ALLOWED (-13)
#define NET_ERR_NO_MEMORY (-20)
#define NET_ERR_NO_BUFFER (-21)
#define NET_ERR_NO_RESOURCE (-22)
#define NET_ERR_SEND (-30)
#define NET_ERR_BAD_HEADER (-32)
#define NET_ERR_NO_ROUTE (-33)
#define NET_ERR_NO_IFACE (-34)

/* ---- the stack clock: 19.2 MHz system counter / 1000 -------------------- */
#define STACK_TICKS_PER_SEC 19200u
#define STACK_COUNTS_PER_TICK 1000u
/* The 64-bit system counter. */
uint64_t osport_counter(void);
/* The 32-bit stack clock; it wraps after about 62 hours. */
uint32_t stack_ticks(void);
/* Milliseconds to stack ticks (ms * 19200 / 1000). */
static inline uint32_t stack_ms_to_ticks(uint32_t ms) {
    return (uint32_t)(((uint64_t)ms * STACK_TICKS_PER_SEC) / 1000u);
}
/* A deadline is due when deadline - now <= 0 as a signed 32-bit difference;
 * never compare stack ticks by magnitude. */
static inline int stack_ticks_due(uint32_t deadline, uint32_t now) {
    return (int32_t)(deadline - now) <= 0;
}

/* ---- net locks ----------------------------------------------------------- */
#define NET_LOCKS 14u
#define NET_LOCK_RCVQ 1u       /* the receive queue (the only one drivers take) */
#define NET_LOCK_POOLS 2u      /* packet pools; taken inside 4, never the reverse */
#define NET_LOCK_SOCKQ 3u      /* socket-layer lists */
#define NET_LOCK_STACK 4u      /* interfaces, routes, ARP, reassembly, NAT, IPv6, sockets */
#define NET_LOCK_MODPOOLS 5u   /* the module pool list */
#define NET_LOCK_DNSC 7u
#define NET_LOCK_DNSPROXY 8u
#define NET_LOCK_PING 9u
#define NET_LOCK_SOCKFD 10u
#define NET_LOCK_TLS 11u
#define NET_LOCK_DEVINFO 12u
#define NET_WAIT_FOREVER (-1)
#define NET_TRY_ONCE 0

/* Creates the fourteen locks (start-up); a lock that cannot be had halts
 * the system with "mutex". Again: nothing. */
void net_locks_create(void);
/* index > 13: -1; -1 also before the locks exist. timeout: -1 forever, 0
 * one try, else system-counter counts. 0, or -2 when not obtained. */
int net_resource_lock(uint32_t index, int64_t timeout);
void net_resource_unlock(uint32_t index);

/* ---- event objects --------------------------------------------------------- */
#define OSPORT_EVENT_WAKE 0x1u
typedef struct osport_event {
    zvrt_signal signal;
    uint8_t built;
} osport_event;

osport_event *osport_event_create(void);   /* null when out of memory */
void osport_event_delete(osport_event *ev);
/* Built inside storage the caller owns; 0 or -1. */
int osport_event_build(osport_event *storage);
void osport_event_destroy(osport_event *storage);
/* Waits for bit 0x1 and clears it: 1 when it came, 0 on time-out.
 * timeout: -1 forever, else system-counter counts. */
int osport_event_wait(osport_event *ev, int64_t timeout);
/* Waits for any of mask and clears what came; 0 on time-out. */
uint32_t osport_event_wait_bits(osport_event *ev, uint32_t mask, int64_t timeout);
void osport_event_set(osport_event *ev, uint32_t bits);
void osport_task_wake(osport_event *ev);

/* ---- sockets' sleeps ------------------------------------------------------ */
struct socket;
/* Waits on the socket's event with net lock 4 released meanwhile (and taken
 * again, waiting for ever, afterwards); timeout as osport_event_wait. 1 when
 * woken, 0 on time-out or for a socket without an event. */
int so_sleep(struct socket *so, int64_t timeout);
/* Sets bit 0x1 on the socket's event; nothing for a socket without one. */
void so_wakeup(struct socket *so);

/* ---- tasks --------------------------------------------------------------- */
typedef void (*osport_task_entry)(void *arg);
int osport_task_create(osport_task_entry entry, uint32_t stack_size, const char *name,
                       uint16_t priority, zvrt_thread *out);
void osport_task_suspend(zvrt_thread task);   /* null: the caller */
void osport_task_resume(zvrt_thread task);
/* Deletes only the caller (null); -1 for any other task, which goes on. */
int osport_task_delete(zvrt_thread task);
void osport_task_yield(void);
void osport_task_status(void);

/* ---- sleeps ---------------------------------------------------------------- */
void osport_sleep_counts(uint64_t counts);    /* whole milliseconds */
void osport_sleep_ms(uint32_t ms);

/* ---- random numbers --------------------------------------------------------- */
/* A secure-world draw; 0 when the secure world fails (after a few tries).
 * Callers whose value must not be guessable use the checked form. */
uint32_t ssl_tz_prng_get_u32(void);
/* 0 and *out a secure-world draw, or -1 (nothing usable) after the bounded
 * retries. */
int ssl_tz_prng_get_u32_checked(uint32_t *out);
uint32_t net_random_range(uint32_t low, uint32_t high);
/* As net_random_range; -1 when no secure draw could be had. */
int net_random_range_checked(uint32_t low, uint32_t high, uint32_t *out);
/* The most draws a draw-until-unique loop may make before it gives up. */
#define NET_RANDOM_UNIQUE_TRIES 64u
/* A value of low..high that in_use(value, ctx) answers 0 for (a free port,
 * an unused query id): 0 and *out; -1 when no secure draw could be had;
 * -2 when NET_RANDOM_UNIQUE_TRIES draws all found values in use. */
int net_random_unique(uint32_t low, uint32_t high, int (*in_use)(uint32_t value, void *ctx), void *ctx,
                      uint32_t *out);

/* ---- critical sections: empty in this port ---------------------------------- */
static inline void osport_enter_critical(void) {}
static inline void osport_exit_critical(void) {}

/* ---- stack tasks ------------------------------------------------------------ */
/* Creates the events and the eight tasks, registers ARP, runs the
 * transports' and TCP's start-up, joins 224.0.0.1 on multicast interfaces
 * and starts TLS: the "netmain" module's init. 0 or negative. */
int ip_stack_tasks_start(void);
zvrt_thread ip_task_netmain_get(void);
zvrt_thread ip_task_ping_get(void);
zvrt_thread ip_task_tcptick_get(void);
zvrt_thread ip_task_timertick_get(void);
zvrt_thread ip_task_ipfrag_get(void);
zvrt_thread ip_task_arpnat_get(void);
zvrt_thread ip_task_dnsproxy_get(void);
zvrt_thread ip_task_dnstick_get(void);
/* The events producers wake the tasks with (null before start). */
osport_event *ip_event_netmain(void);
osport_event *ip_event_tcptick(void);
osport_event *ip_event_timertick(void);
osport_event *ip_event_ipfrag(void);
osport_event *ip_event_arpnat(void);
osport_event *ip_event_dnsproxy(void);
osport_event *ip_event_dnstick(void);
osport_event *ip_event_ping_requests(void);
osport_event *ip_event_ping_replies(void);

/* ---- port timer list --------------------------------------------------------- */
#define PORT_TIMERS 10u
typedef void (*port_timer_cb)(void *arg);
typedef struct port_timer {
    struct port_timer *next;
    port_timer_cb callback;   /* null: the record is free */
    void *arg;
    uint32_t interval;        /* ticks */
    uint32_t expiry;
    uint32_t last_run;
} port_timer;

/* Null when all ten are in use. */
port_timer *port_timer_add(port_timer_cb cb, uint32_t interval_ms, void *arg);
void port_timer_set_interval(port_timer *t, uint32_t interval_ms);
void port_timer_reset(port_timer *t, uint32_t expiry);
void port_timer_check(void);

/* ---- exit hooks ---------------------------------------------------------------- */
#define EXIT_HOOKS 15u
void exit_hook(void (*fn)(void));   /* a 16th halts with "exit_hook" */
void exit_hooks_run(void);

/* Halts the system through the fatal-error path with text as the reason. */
[[noreturn]] void net_panic(const char *text);

#ifdef __cplusplus
}
#endif
