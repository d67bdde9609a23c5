/*
 * The modem's files and NV items as the device application reads and writes
 * them, through the modem's remote file get and put service. Each call
 * opens its own client and waits up to 30 s for the modem; paths hold 1 to
 * 1,023 characters and at most 3,072 bytes go either way per call.
 *
 *   uint8_t v;
 *   if (blv_nv_item_get(5153, &v, 1) == 1) ...
 *   blv_nv_imei_write("123456789012345");   // NV item 550
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLV_EFS_PATH_MAX 1023u
#define BLV_EFS_IO_MAX 3072u

/* Reads up to length bytes of the modem file into buffer: the bytes read
 * (fewer when the file is shorter), or -1 (bad path or length, no answer,
 * an error of the modem or its file system, no data in the answer: the
 * buffer is then untouched). */
int blv_efs_get(const char *path, void *buffer, uint32_t length);
/* Writes the modem file (made when missing): 0, or -1. */
int blv_efs_put(const char *path, const void *data, uint32_t length);
/* The same for NV item n, the file "/nvm/num/<n>". */
int blv_nv_item_get(int item, void *buffer, uint32_t length);
int blv_nv_item_put(int item, const void *data, uint32_t length);
/* NV item 550 from an IMEI of 15 digits in its nine-byte mobile-identity
 * form: 0, or -1 (also for a text that is not 15 digits). */
int blv_nv_imei_write(const char *imei);
/* NV item 5153 as one byte, the decimal value of the text (0..255): 0 or -1. */
int blv_nv_5153_write(const char *value);
/* The assistance-data feature-control item, one byte: 1 or -1; 0 or -1. */
int blv_vorn_feature_control_get(uint8_t *value);
int blv_vorn_feature_control_put(const uint8_t *value);
/* Starts a "blv_efs_thread", which writes the byte 5 to the modem's
 * "/nv/item_files/mcfg/mcfg_autoselect_by_uim" and ends: 0; 315 when its
 * stack cannot be had, -1 when the thread cannot be made. */
int blv_efs_init(void);
/* The name of a file-system error number ("ENOENT" for 2, "EUNKNOWN" for
 * one it does not know). */
const char *blv_efs_errno_str(int err);

#ifdef __cplusplus
}
#endif
