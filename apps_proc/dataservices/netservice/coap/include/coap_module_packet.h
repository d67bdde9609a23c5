/*
 * The message record as a user module reads it: the same fields in the same
 * order and widths, with 32-bit module addresses in place of pointers, and
 * the converters between it and the kernel's record. The converters reach
 * module memory only through the checked user copies, so every address and
 * length is followed inside the calling module's memory and nowhere else.
 */
#pragma once

#include <stdint.h>

#include "coap_message.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct coap_module_multi_option {
    uint32_t next;
    uint8_t by_ref;
    uint8_t len;
    uint32_t value;
} coap_module_multi_option;

typedef struct coap_module_option_order {
    uint32_t next;
    uint16_t number;
} coap_module_option_order;

typedef struct coap_module_unknown_option {
    uint32_t next;
    uint16_t number;
    uint16_t len;
    uint32_t value;
} coap_module_unknown_option;

typedef struct coap_module_packet {
    uint32_t raw;
    uint8_t version;
    uint8_t type;
    uint8_t code;
    uint16_t msg_id;
    uint8_t option_map[8];
    uint16_t content_format;
    uint32_t max_age;
    uint32_t proxy_uri_len;
    uint32_t proxy_uri;
    uint8_t etag_len;
    uint8_t etag[8];
    uint32_t uri_host_len;
    uint32_t uri_host;
    uint32_t location_path;
    uint16_t uri_port;
    uint32_t location_query_len;
    uint32_t location_query;
    uint32_t uri_path;
    uint32_t observe;
    uint8_t token_len;
    uint8_t token[8];
    uint8_t accept_count;
    uint16_t accept[2];
    uint8_t if_match_len;
    uint8_t if_match[8];
    uint32_t block2_num;
    uint8_t block2_more;
    uint16_t block2_size;
    uint32_t block2_offset;
    uint32_t block1_num;
    uint8_t block1_more;
    uint16_t block1_size;
    uint32_t block1_offset;
    uint32_t size2;
    uint32_t size1;
    uint32_t uri_query;
    uint8_t if_none_match;
    uint16_t payload_len;
    uint32_t payload;
    uint16_t raw_len;
    uint8_t option_order_count;
    uint32_t option_order;
    uint8_t unknown_count;
    uint32_t unknown_options;
} coap_module_packet;

/* The module memory a record needs: the record, then every list node and
 * value it points at. */
uint32_t coap_message_module_size(const zvapi_Coap_Packet_t *msg);
/* Lays the record out as the module will read it at base, into image
 * (coap_message_module_size bytes, zeroed by the caller; null only counts):
 * the record first, what it points at after it. The bytes laid out. */
uint32_t coap_message_module_image(const zvapi_Coap_Packet_t *msg, uint8_t *image, uint32_t base);
/* Lays the record out in the calling module's memory at [dst, dst + size):
 * the record at dst, what it points at after it. The bytes used; -1 when
 * the area is too small or not the module's (nothing written then). raw
 * becomes 0. */
int32_t coap_message_to_module(const zvapi_Coap_Packet_t *msg, uint32_t dst, uint32_t size);
/* Reads the module's record at src and everything it points at into a new
 * kernel record (lists, texts and payload copied from the pool or heap;
 * raw null). 0; -1 when any address or length leads outside the module's
 * memory, a length exceeds its field, a list does not end within 255 nodes
 * or memory runs out: then *msg is untouched and nothing is left allocated.
 * Free the result with coap_message_free_options and its payload. */
int coap_message_from_module(zvapi_Coap_Packet_t *msg, uint32_t src, TX_BYTE_POOL *pool);

#ifdef __cplusplus
}
#endif
