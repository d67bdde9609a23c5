/*
 * Start-up of the IP stack (an init entry of the start-up table) and the
 * values read from its configuration files under /datatx.
 */
#pragma once

#include <stdint.h>

#include "netbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the configuration files, starts the stack's modules, interfaces,
 * pools, locks and tasks, binds the module-call ranges and opens the
 * console port when asked; releases "netmain" at its end. */
void data_quillstackinit(void);

/* Stack state flags. */
uint8_t ip_stack_up(void);
uint8_t ip_stack_started(void);

/* Configuration values as start-up read them. */
#define NET_SOCKETS_DEFAULT 20u
#define NET_TCP_TICK_DEFAULT 192000u          /* system-counter counts: 10 ms */
#define NET_COUNTS_PER_MS 19200u
uint32_t net_tcp_tick_period(void);           /* system-counter counts */
int net_icmp4_errors_enabled(void);
int net_icmp6_errors_enabled(void);
/* The console output stream; 0xFFFF (no stream) when closed. */
uint16_t net_console_stream(void);

/* The pool that takes copies of the packets the data interfaces log; null
 * until start-up made it. */
struct dsm_pool;
struct dsm_pool *net_packet_log_pool(void);

/* The start-up pool layout. */
extern const pk_pool_row ip_pool_table[3];

/* The stack's module records, in start-up order. */
typedef struct ip_module {
    int (*pre_init)(int arg);
    int (*init)(int arg);
    int (*start)(int arg, const struct ip_module *self);
    int (*cleanup)(int arg);
    void *unused;
    int (*info)(void *out);
    const char *name;
    const char *version;
    const void *params;
} ip_module;

#define IP_NETMAIN_PRIO_CREATE 190u
#define IP_TASK_PRIO_CREATE 195u
#define IP_TASK_STACK 8192u

#ifdef __cplusplus
}
#endif
