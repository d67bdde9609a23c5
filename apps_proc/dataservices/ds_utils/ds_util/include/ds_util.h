/*
 * Small utilities of the data services: device-name translation, bit
 * counting, MAC-address text, a TLV codec, heap wrappers and the data
 * services' log.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "rmnet_dataN" (N one character, its digit value 0..15): endpoint type 5,
 * interface id 0, multiplexer id N + 1, and 0. Every output is -1 first;
 * another name, a digit value outside 0..15 or a missing argument: -1. */
#define DS_EP_TYPE_BAM_DMUX 5
int ds_get_conn_id_by_name(const char *dev_name, int *ep_type, int *iface_id, int *mux_id);

int ds_get_num_bits_set_count(uint32_t value);

/* Six hexadecimal pairs separated by ':' or '-' (17 characters): 1 with
 * the bytes, 0 for anything else and for "00:00:00:00:00:00". */
int ds_mac_addr_parse(const char *text, uint8_t out[6]);
/* "%02x:%02x:%02x:%02x:%02x:%02x" into 18 bytes. */
void ds_mac_addr_format(const uint8_t mac[6], char out[18]);

/* TLV: type (1 byte), length (2 bytes, little-endian), value. Each moves
 * the cursor and shrinks remaining by what it handled and answers
 * length + 3; -1 (nothing moved) when the buffer is too short. The value
 * read is a pointer into the buffer. */
int ds_tlv_read(const uint8_t **cursor, int32_t *remaining, uint8_t *type, uint16_t *length,
                const uint8_t **value);
int ds_tlv_write(uint8_t **cursor, int32_t *remaining, uint8_t type, uint16_t length,
                 const uint8_t *value);

/* Log destinations: "zvxdm" 0x1, "adb" 0x2, "stdout" 0x4, ORed into the
 * mask; another token is logged and ignored. */
#define DS_LOG_MASK_ZVXDM 0x1u
#define DS_LOG_MASK_ADB 0x2u
#define DS_LOG_MASK_STDOUT 0x4u
void ds_log_set_mask(const char *token);
uint32_t ds_log_get_mask(void);

/* Formatted text into buf (always terminated); a missing buffer or a size
 * of 0 or less is logged and nothing is written. */
void ds_format_log_msg(char *buf, int size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* "<line>: <message>", at most 128 bytes, to the F3 log when level is at
 * least the configured one. */
void ds_log(int level, int line, const char *format, ...) __attribute__((format(printf, 3, 4)));

void *ds_malloc(size_t size);
void ds_free(void *ptr);

/* First character minus '0'; -1 for a missing text. */
int ds_atoi(const char *text);
/* 0..15 for 0-9, a-f, A-F; -1 otherwise. */
int ds_hex_to_dec(char c);

#ifdef __cplusplus
}
#endif
