/*
 * The modem's files and NV items as the device application reads and writes
 * them.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads length bytes of the modem file: length, or -1. */
int blv_efs_get(const char *path, void *buffer, uint32_t length);
/* Writes the modem file (made when missing): 0, or -1. */
int blv_efs_put(const char *path, const void *data, uint32_t length);

#ifdef __cplusplus
}
#endif
