/*
 * The HTTP client's thin port to the OS, the socket select calls and the
 * TLS layer. Each operation forwards to one call and maps its result; none
 * keeps state.
 */
#pragma once

#include <stdint.h>

#include "socket.h"
#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HTTPC_WAIT_FOREVER 0x7FFFFFFFu

zvrt_mutex *httpc_mutex_create(void);
void httpc_mutex_init(zvrt_mutex *m);
void httpc_mutex_delete(zvrt_mutex *m);
void httpc_mutex_destroy(zvrt_mutex *m);
/* 0; -1 no mutex; -2 the timed wait failed. A use flag 0 takes nothing. */
int32_t httpc_mutex_lock(zvrt_mutex *m, int use, uint32_t timeout_ms);
int32_t httpc_mutex_unlock(zvrt_mutex *m, int use);

int32_t httpc_signal_init(zvrt_signal *s);
int32_t httpc_signal_set(zvrt_signal *s, uint32_t bits);
int32_t httpc_signal_clear(zvrt_signal *s, uint32_t bits);
int32_t httpc_signal_destroy(zvrt_signal *s);
/* Waits for all of the bits, leaving them set. */
int32_t httpc_signal_wait(zvrt_signal *s, uint32_t bits);

int32_t httpc_sleep_ms(uint32_t ms);
int32_t httpc_delay_ms(uint32_t ms);
uint64_t httpc_time_ms(void);
/* A value in milliseconds in another unit: 1 seconds, 2 milliseconds,
 * 3 microseconds; other units answer the value. */
uint64_t httpc_time_convert(uint64_t ms, uint32_t unit);

/* 0 with the handle; -1. */
int32_t httpc_ssl_obj_new(uint32_t *out, const char *cert_name, int role);
int32_t httpc_ssl_con_new(uint32_t obj, int32_t fd, uint32_t *out);
int32_t httpc_ssl_connect(uint32_t obj, int32_t fd, uint32_t *out);
int32_t httpc_ssl_accept(uint32_t con);

int32_t httpc_fd_zero(zv_fd_set *set);
int32_t httpc_fd_clr(int32_t fd, zv_fd_set *set);
int32_t httpc_fd_set(int32_t fd, zv_fd_set *set);
int32_t httpc_fd_isset(int32_t fd, zv_fd_set *set);
/* Select for reading only: a write or exception set is refused (-1). */
int32_t httpc_select(zv_fd_set *rd, zv_fd_set *wr, zv_fd_set *ex, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif
