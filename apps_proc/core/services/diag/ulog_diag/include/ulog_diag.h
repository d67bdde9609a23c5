/*
 * Diagnostic access to the ULog logs (subsystem 77): the host lists the
 * logs, names one to get its diagnostic id, and reads it raw or as text,
 * enables, sizes or disables it; plug-ins registered by key take values or
 * data from the host.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ULOG_DIAG_SUBSYS 77u
#define ULOG_DIAG_FIRST_CODE 256u   /* codes 256..270; the command is the low byte */
#define ULOG_DIAG_LAST_CODE 270u

/* Statuses of the name request (code 1). */
#define ULOG_DIAG_NO_ID_ROOM 14u
#define ULOG_DIAG_UNKNOWN_NAME 13u
/* Results of the plug-in requests (codes 12 and 13). */
#define ULOG_DIAG_NO_SUCH_KEY 5u
#define ULOG_DIAG_DATA_TOO_LONG 15u
#define ULOG_DIAG_DATA_MAX 2048u

/* Start-up init function: registers the subsystem's command table. */
void ulog_backend(void);

typedef int32_t (*ulog_diag_value_handler)(uint32_t value);
typedef int32_t (*ulog_diag_data_handler)(const void *data, uint32_t length);
/* 0; 2 without a handler; 3 when the key has a handler already. */
int32_t ulog_diag_plugin_register_value(ulog_diag_value_handler handler, uint32_t key);
int32_t ulog_diag_plugin_register_data(ulog_diag_data_handler handler, uint32_t key);

#ifdef __cplusplus
}
#endif
