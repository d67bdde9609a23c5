/*
 * CoAP messages: the message record, the datagram codec (message format,
 * block options, Observe) and one setter and one getter per option.
 *
 * Every call that allocates takes a pool: a module's byte pool, or null for
 * the system heap. A record and everything hanging from it come from one of
 * the two and go back to the same one; a call that fails frees what it took.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zv_rtos.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Option numbers, also the bits of option_map that applications test. */
#define ZVAPI_COAP_OPTION_IF_MATCH 1
#define ZVAPI_COAP_OPTION_URI_HOST 3
#define ZVAPI_COAP_OPTION_ETAG 4
#define ZVAPI_COAP_OPTION_IF_NONE_MATCH 5
#define ZVAPI_COAP_OPTION_OBSERVE 6
#define ZVAPI_COAP_OPTION_URI_PORT 7
#define ZVAPI_COAP_OPTION_LOCATION_PATH 8
#define ZVAPI_COAP_OPTION_URI_PATH 11
#define ZVAPI_COAP_OPTION_CONTENT_FORMAT 12
#define ZVAPI_COAP_OPTION_MAX_AGE 14
#define ZVAPI_COAP_OPTION_URI_QUERY 15
#define ZVAPI_COAP_OPTION_ACCEPT 17
#define ZVAPI_COAP_OPTION_TOKEN 19 /* a presence bit only: the token is no option */
#define ZVAPI_COAP_OPTION_LOCATION_QUERY 20
#define ZVAPI_COAP_OPTION_BLOCK2 23
#define ZVAPI_COAP_OPTION_BLOCK1 27
#define ZVAPI_COAP_OPTION_SIZE 28
#define ZVAPI_COAP_OPTION_PROXY_URI 35
#define ZVAPI_COAP_OPTION_SIZE1 60

/* Message types. */
#define COAP_TYPE_CON 0
#define COAP_TYPE_NON 1
#define COAP_TYPE_ACK 2
#define COAP_TYPE_RST 3

/* Results of the parser: CoAP codes, class in bits 7..5, detail in 4..0. */
#define COAP_OK 0
#define COAP_BAD_REQUEST 128          /* 4.00: bad version or a malformed datagram */
#define COAP_PROXYING_NOT_SUPPORTED 165 /* 5.05: Proxy-Uri present */
#define COAP_NO_MEMORY 192

#define COAP_MAX_TOKEN_LEN 8
#define COAP_MAX_AGE_DEFAULT 60u

/* An element of Uri-Path, Uri-Query or Location-Path. The value is a private
 * copy unless by_ref is set. */
typedef struct coap_multi_option {
    struct coap_multi_option *next;
    uint8_t by_ref;
    uint8_t len;
    uint8_t *value;
} coap_multi_option;

/* One option to be written, kept in ascending number. */
typedef struct coap_option_order {
    struct coap_option_order *next;
    uint16_t number;
} coap_option_order;

/* An option the record has no field for; the value is a private copy. */
typedef struct coap_unknown_option {
    struct coap_unknown_option *next;
    uint16_t number;
    uint16_t len;
    uint8_t *value;
} coap_unknown_option;

typedef struct zvapi_Coap_Packet_t {
    uint8_t *raw;
    uint8_t version;
    uint8_t type;
    uint8_t code;
    uint16_t msg_id;
    uint8_t option_map[8]; /* option n present: bit n % 8 of byte n / 8 */
    uint16_t content_format;
    uint32_t max_age;
    uint32_t proxy_uri_len;
    const uint8_t *proxy_uri;
    uint8_t etag_len;
    uint8_t etag[8];
    uint32_t uri_host_len;
    const uint8_t *uri_host;
    coap_multi_option *location_path;
    uint16_t uri_port;
    uint32_t location_query_len;
    const uint8_t *location_query;
    coap_multi_option *uri_path;
    uint32_t observe;
    uint8_t token_len;
    uint8_t token[COAP_MAX_TOKEN_LEN];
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
    coap_multi_option *uri_query;
    uint8_t if_none_match;
    uint16_t payload_len;
    uint8_t *payload;
    uint16_t raw_len;
    uint8_t option_order_count;
    coap_option_order *option_order;
    uint8_t unknown_count;
    coap_unknown_option *unknown_options;
    /* Kernel side only (not in the module layout): the record's own copies
     * of Uri-Host, Location-Query and Proxy-Uri, made by the parser (so that
     * the record does not point into a datagram its caller frees) and by
     * the module converter; coap_message_free_options frees them. */
    uint8_t *held_uri_host;
    uint8_t *held_location_query;
    uint8_t *held_proxy_uri;
} zvapi_Coap_Packet_t;

/* Text of the last parse failure; initially "". */
extern const char *coap_error_text;

/* Pool or heap memory, as the record's calls take it. */
void *coap_mem_alloc(TX_BYTE_POOL *pool, size_t size);
void coap_mem_free(TX_BYTE_POOL *pool, void *ptr);

/* ---- the codec ---------------------------------------------------------- */
/* Zero-fills the record and sets type, code and message id. */
void coap_message_init(zvapi_Coap_Packet_t *msg, uint8_t type, uint8_t code, uint16_t msg_id);
/* Parses a datagram into the record (zero-filled first; raw = datagram).
 * 0; 128 bad version, an option or its extension bytes running past the
 * datagram, a payload marker with nothing after it, an option number above
 * 65535, more than 255 options, a list element longer than 255 bytes, or a
 * datagram longer than 65535 bytes; 165 Proxy-Uri present; 192 out of memory.
 * coap_error_text tells which. Nothing past the datagram is read, and on
 * failure nothing the call allocated is left. */
int coap_message_parse(zvapi_Coap_Packet_t *msg, const uint8_t *data, uint32_t length,
                       TX_BYTE_POOL *pool);
/* The buffer size serializing needs: the length it will write. */
uint32_t coap_message_length_bound(const zvapi_Coap_Packet_t *msg);
/* Writes the datagram, returns its length; raw = buffer, version = 1.
 * Multi-valued options (the element lists, Accept, Location-Query) are
 * written once, at the first order entry of their number. */
int32_t coap_serialize_message(zvapi_Coap_Packet_t *msg, uint8_t *buffer);
/* Frees the three element lists, the order list, the unknown options with
 * their values and the parser's own copies; clears their pointers. */
void coap_message_free_options(zvapi_Coap_Packet_t *msg, TX_BYTE_POOL *pool);
/* Inserts an order entry (after entries of an equal number): 0, -1 no memory. */
int coap_message_add_option_order(zvapi_Coap_Packet_t *msg, uint16_t number, TX_BYTE_POOL *pool);
/* Copies a value into a new unknown option (ascending number): 0, -1 no
 * memory (nothing added). */
int coap_message_add_unknown_option(zvapi_Coap_Packet_t *msg, uint16_t number, const uint8_t *value,
                                    uint16_t length, TX_BYTE_POOL *pool);
/* A new list of copies of all unknown options (all != 0) or those of one
 * number: 0; -1 none or no memory, nothing left allocated. */
int coap_message_get_unknown_options(const zvapi_Coap_Packet_t *msg, coap_unknown_option **list_out,
                                     uint16_t number, int all, TX_BYTE_POOL *pool);
void coap_unknown_options_free(coap_unknown_option *list, TX_BYTE_POOL *pool);

/* The value of "name=" at the start of text or after an "&", up to the next
 * "&": its length and *value_out into text; 0 when absent, when name is
 * empty or when it is not shorter than the text. */
int coap_query_variable(const char *text, size_t length, const char *name, const char **value_out);
int coap_payload_variable(const zvapi_Coap_Packet_t *msg, const char *name, const char **value_out);
/* Process-wide message id, incremented before it is returned (first 1). */
uint16_t coap_next_global_msg_id(void);

/* ---- option accessors ---------------------------------------------------
 * Each setter sets the option's presence bit; it does not add the order
 * entry (coap_message_add_option_order). Getters answer -1 when the option
 * is absent (where noted 0) and otherwise 1 or a length. */
int coap_set_content_format(zvapi_Coap_Packet_t *msg, uint16_t value);
int coap_get_content_format(const zvapi_Coap_Packet_t *msg, uint16_t *value);
/* Appends while fewer than 2 are held; answers the count. */
int coap_set_accept(zvapi_Coap_Packet_t *msg, uint16_t value);
int coap_get_accept(const zvapi_Coap_Packet_t *msg, const uint16_t **values);
int coap_set_max_age(zvapi_Coap_Packet_t *msg, uint32_t value);
/* Always 1: 60 when absent. */
int coap_get_max_age(const zvapi_Coap_Packet_t *msg, uint32_t *value);
/* ETag, If-Match, token: at most 8 bytes copied; answer the length kept. */
int coap_set_etag(zvapi_Coap_Packet_t *msg, const uint8_t *value, size_t length);
int coap_get_etag(const zvapi_Coap_Packet_t *msg, const uint8_t **value);
int coap_set_if_match(zvapi_Coap_Packet_t *msg, const uint8_t *value, size_t length);
int coap_get_if_match(const zvapi_Coap_Packet_t *msg, const uint8_t **value); /* 0 absent */
int coap_set_token(zvapi_Coap_Packet_t *msg, const uint8_t *value, size_t length);
int coap_get_token(const zvapi_Coap_Packet_t *msg, const uint8_t **value);
int coap_set_if_none_match(zvapi_Coap_Packet_t *msg);
int coap_get_if_none_match(const zvapi_Coap_Packet_t *msg);
/* Uri-Host, Proxy-Uri, Location-Query keep the caller's pointer; the caller
 * keeps the text alive; longer than 65535 bytes: -1. Location-Query skips
 * leading "?". */
int coap_set_uri_host(zvapi_Coap_Packet_t *msg, const char *text, size_t length);
int coap_get_uri_host(const zvapi_Coap_Packet_t *msg, const char **text);
int coap_set_proxy_uri(zvapi_Coap_Packet_t *msg, const char *text, size_t length);
int coap_get_proxy_uri(const zvapi_Coap_Packet_t *msg, const char **text); /* 0 absent */
int coap_set_location_query(zvapi_Coap_Packet_t *msg, const char *text, size_t length);
int coap_get_location_query(const zvapi_Coap_Packet_t *msg, const char **text);
/* Uri-Path, Location-Path: the old list is freed, one leading "/" skipped,
 * each "/"-separated piece copied into an element. Uri-Query: one leading
 * "?" skipped, "&"-separated. Answer the element count; -1 when a piece is
 * longer than 255 bytes or memory runs out (the list keeps what was made). */
int coap_set_uri_path(zvapi_Coap_Packet_t *msg, const char *text, size_t length, TX_BYTE_POOL *pool);
int coap_set_location_path(zvapi_Coap_Packet_t *msg, const char *text, size_t length,
                           TX_BYTE_POOL *pool);
int coap_set_uri_query(zvapi_Coap_Packet_t *msg, const char *text, size_t length, TX_BYTE_POOL *pool);
/* Uri-Path as one element holding the whole text; empty or missing text: one
 * empty by-reference element. */
int coap_set_uri_path_whole(zvapi_Coap_Packet_t *msg, const char *text, size_t length,
                            TX_BYTE_POOL *pool);
/* New terminated texts from the pool: "/" before each path element; query
 * elements concatenated. Answer the length; -1 absent or no memory. */
int coap_get_uri_path(const zvapi_Coap_Packet_t *msg, char **text, TX_BYTE_POOL *pool);
int coap_get_location_path(const zvapi_Coap_Packet_t *msg, char **text, TX_BYTE_POOL *pool);
int coap_get_uri_query(const zvapi_Coap_Packet_t *msg, char **text, TX_BYTE_POOL *pool);
/* Kept to 24 bits. */
int coap_set_observe(zvapi_Coap_Packet_t *msg, uint32_t value);
int coap_get_observe(const zvapi_Coap_Packet_t *msg, uint32_t *value);
int coap_set_uri_port(zvapi_Coap_Packet_t *msg, uint16_t value);
int coap_get_uri_port(const zvapi_Coap_Packet_t *msg, uint16_t *value);
/* -1 for a number above 0xFFFFF or a size that is not a power of two from
 * 16 to 1024; the offset becomes number x size. Getters fill what is given. */
int coap_set_block2(zvapi_Coap_Packet_t *msg, uint32_t num, uint8_t more, uint16_t size);
int coap_get_block2(const zvapi_Coap_Packet_t *msg, uint32_t *num, uint8_t *more, uint16_t *size,
                    uint32_t *offset);
int coap_set_block1(zvapi_Coap_Packet_t *msg, uint32_t num, uint8_t more, uint16_t size);
int coap_get_block1(const zvapi_Coap_Packet_t *msg, uint32_t *num, uint8_t *more, uint16_t *size,
                    uint32_t *offset);
int coap_set_size2(zvapi_Coap_Packet_t *msg, uint32_t value);
int coap_get_size2(const zvapi_Coap_Packet_t *msg, uint32_t *value);
int coap_set_size1(zvapi_Coap_Packet_t *msg, uint32_t value);
int coap_get_size1(const zvapi_Coap_Packet_t *msg, uint32_t *value);
int coap_set_code(zvapi_Coap_Packet_t *msg, uint8_t code);
/* Keeps the caller's pointer; answers the length. */
int coap_set_payload(zvapi_Coap_Packet_t *msg, const uint8_t *payload, uint16_t length);
/* The length, 0 and a null pointer when empty. */
int coap_get_payload(const zvapi_Coap_Packet_t *msg, const uint8_t **payload);

/* 1 when option n's presence bit is set. */
int coap_option_present(const zvapi_Coap_Packet_t *msg, uint16_t number);

#ifdef __cplusplus
}
#endif
