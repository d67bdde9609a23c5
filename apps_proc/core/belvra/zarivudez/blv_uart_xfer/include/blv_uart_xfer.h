/*
 * Image transfer over debug UART 1: a host pushes a firmware image or a
 * file, the device answering every step with two characters, "OK" or "SM":
 *
 *   host: "Connected"          device: "OK"
 *   host: size (4 bytes, big-endian)   "OK"
 *   host: name length N (1 byte)       "OK"
 *   host: name (N bytes)               "OK"
 *   host: the size's bytes             "OK" when all arrived, else "SM"
 *
 * Names: "apps" (the inactive application slot), "modem" (a joint image:
 * a 2,048-byte header, then its images into the inactive modem slots),
 * "llos" (the file "/belvra_fw/llos"), a partition or its alias, or a plain
 * file name (letters, digits, '.', '_', '-'; not "." or ".."), created in
 * the file system's root. A header the device refuses (a name of another
 * form, a size beyond the target's room) answers "SM" and writes nothing.
 * An image stored here is only stored: whoever loads or installs it checks
 * it first.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLV_UART_XFER_NAME_MAX 64u
#define BLV_JOINT_HEADER_SIZE 2048u

/* The transfer, each receive waiting at most timeout_ms (0: for ever):
 * 0, or -1. The bytes received are kept in the environment as
 * "uart_receive_file_size". */
int blv_uart_receive_file(uint32_t timeout_ms);
/* 0 when the header's first 16 bytes are "#BELVRA JOINT#" and two zero
 * bytes and its 32-bit version at offset 16 is 1; -1 otherwise. */
int blv_uart_joint_header_check(const uint8_t *header);

#ifdef __cplusplus
}
#endif
