/*
 * The network demo commands: the console group "Net" (ping, interfaces,
 * routes, prefixes, DNS client, buffer profiles and socket tests).
 *
 * The rows queue their command to the demo application tasks ("-app");
 * the work functions below run there with (word count, words, application
 * id), release the words' texts on every path and answer 0 done, 1 failed,
 * 2 print the row's usage. Everything is printed on the Net group.
 */
#pragma once

#include <stdint.h>

#include "bench.h"
#include "devinfo_demo.h"
#include "txprofile.h"
#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NET_DEMO_ROWS 26u

/* Registers "Net" at the top of the live console (once, by the demo
 * start-up) and gives the demo tasks the rows' work: its handle, or null. */
zvcli_group_handle net_group_register(void);

/* The rows of "benchrx" and "benchtx": queued to the demo tasks as
 * commands 10 and 11 (the work is the benchmark's). */
int32_t benchrx_command_handler(uint32_t count, zvcli_parameter *params);
int32_t benchtx_command_handler(uint32_t count, zvcli_parameter *params);

/* The abort operation of the looping rows: asks them to stop. 0. */
int net_abort_command(void);
/* 1 while a stop is asked for. */
uint32_t net_quit_requested(void);

int32_t ping_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t ping6_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t ping3_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t ping6_3_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t cat4_toggle_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);

int32_t autoipv4_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t ifconfig_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t prefix_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dnsc_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t profile_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t route_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t route6_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
/* 0 for the names of the data interfaces rmnet_data0..3, else -1. */
int32_t dnsc_check_iface_name(const char *name);

int32_t server_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t server6_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t udpserver_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t set_sock_opt_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);

/* The socket options "set_sock_opt" keeps per application for the
 * throughput benchmark (bench.h). */
const bench_sock_options_t *net_demo_sock_options(uint32_t app_id);
/* The port of the application's next server test. */
uint32_t net_demo_server_port(uint32_t app_id);

/* Rows whose work comes with later demos. */
int32_t cert_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t ssl_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t httpc_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t mqtt_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t coap_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int cpu_profile_abort(void);

#ifdef __cplusplus
}
#endif
