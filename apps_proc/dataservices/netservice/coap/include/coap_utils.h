/*
 * CoAP utilities: reassembly of a request payload sent in Block1 pieces,
 * hexadecimal dumps to the log and integer-to-text conversion.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of Block1 collection (CoAP codes). */
#define COAP_BLOCK1_DONE 0x00
#define COAP_BLOCK1_CONTINUE 0x5F          /* 2.31 Continue */
#define COAP_BLOCK1_INCOMPLETE 0x88        /* 4.08 Request Entity Incomplete */
#define COAP_BLOCK1_TOO_LARGE 0x8D         /* 4.13 Request Entity Too Large */
#define COAP_BLOCK1_INTERNAL_ERROR 0xA0    /* 5.00: no memory or a missing argument */

/* Collected payloads stay below this many bytes. */
#define COAP_BLOCK1_MAX_PAYLOAD 4096u

/* A session's Block1 state (heap): the payload collected so far. */
typedef struct coap_block1_state {
    uint8_t *payload;
    uint32_t length;
    uint32_t last_num;   /* number of the last block appended */
} coap_block1_state;

/* Appends one block to the session's state (created with block 0, which
 * always starts over). A block number not above the last appended one is
 * logged and ignored. Answers 0 with the whole payload (*buffer_out, owned
 * by the state) and its length when the block without the more flag
 * arrived; 0x5F with *length_out -1 while more follow; 0x88 for a block
 * that does not follow the collected bytes or a later block without a
 * start; 0x8D when the payload would reach 4096 bytes; 0xA0 when memory
 * runs out or an argument is missing. size1 is not used. */
uint8_t coap_block1_handler(coap_block1_state **state, uint16_t msg_id, const uint8_t *payload,
                            uint16_t payload_len, uint16_t block_size, uint32_t block_num, uint8_t more,
                            uint32_t size1, uint8_t **buffer_out, int32_t *length_out);
/* Frees the collected payload and the state; *state becomes null. */
void coap_block1_free(coap_block1_state **state);

/* Logs n bytes as lines of up to 21 "%02X " bytes. */
void coap_hex_dump(const uint8_t *data, size_t n);
/* Logs n bytes as lines of up to 16, each after its offset ("%07X "). */
void coap_hex_dump_with_offsets(const uint8_t *data, size_t n);

/* The decimal text of value at the start of buf (no terminator); its
 * length, or 0 when it does not fit in length bytes. */
size_t coap_int_to_text(int64_t value, char *buf, size_t length);

#ifdef __cplusplus
}
#endif
