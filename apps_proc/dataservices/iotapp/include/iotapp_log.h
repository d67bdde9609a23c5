/*
 * The application helpers' log line: formatted here into at most 511
 * characters, sent as one F3 text message of the data services (the
 * caller's file, line and level mask) and, unless the level mask is 1
 * (low), also written to the ULog "IOTAPP_INFO" (4,096 bytes, made on first
 * use).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void iotapp_log(const char *file, int line, uint32_t level_mask, int arg_count, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

#ifdef __cplusplus
}
#endif

/* The caller's file and line; the argument count is informational. */
#define IOTAPP_LOG(mask, ...) iotapp_log(__FILE_NAME__, __LINE__, (mask), 0, __VA_ARGS__)
