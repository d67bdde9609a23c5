/*
 * The flash-log service: a host tool on a serial port pushes and pulls
 * files under "/datatx/", stores credential pairs, writes images into raw
 * flash partitions, loads and stops application modules and collects the
 * log lines of application modules. Enabled by "/datatx/zvflog_config".
 *
 * Every packet is a 12-byte little-endian header and its payload; one
 * serial receive unit of up to 512 bytes is one packet.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVFLOG_HEADER_BYTES 12u
#define ZVFLOG_UNIT_BYTES 512u
#define ZVFLOG_RESULT_OK 1u
#define ZVFLOG_RESULT_FAIL 255u

/* Start-up: opens the configured port and starts "ZVFLOG Thread"; 0. */
int zvflog_app_start(void);
/* 1 when the port is open and the pool ready, else 0. */
int zvflog_port_init(void);

/* One received packet: the thread's dispatcher (count bytes at packet). */
void Zvflog_Process_Input_Data(uint32_t count, const uint8_t *packet);

/* The module calls of user modules (66336..66337, 66388..66392); every
 * pointer is a module address checked against the calling module. */
int32_t zvflog_module_call_handler(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1,
                        uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7,
                        uint32_t a8, uint32_t a9);

/* The logging interface as the kernel side calls it (host pointers). */
int32_t zvflog_register_app(uint32_t *handle, const char *name);
int32_t zvflog_deregister_app(uint32_t handle);
/* A formatted line of application handle (printf conversions, word
 * arguments; "%s" arguments are texts of the caller's own memory). */
int32_t zvflog_log_text(uint32_t handle, const char *line);
int32_t zvflog_print_text(const char *line);

/* Stores a credential from <name>.der / <name>_key.der or the .pem pair. */
int32_t zvflog_load_credential_by_name(const char *name, int kind);
void zvflog_reset_notice(void);

#ifdef __cplusplus
}
#endif
