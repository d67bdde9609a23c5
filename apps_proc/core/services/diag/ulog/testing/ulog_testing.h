/*
 * ULog support for test programs that rebuild the chip between tests: the
 * logs live in the system heap, which a new chip replaces, so the old list
 * must be forgotten before the next test creates logs again.
 */
#pragma once

#include <stdint.h>

#include "ULog.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every log and group (without freeing: their memory is gone). */
void ulog_testing_forget_all(void);

/* The size of a log's buffer in bytes (0 for null or a group). */
uint32_t ulog_testing_buffer_size(ulog_handle h);

#ifdef __cplusplus
}
#endif
