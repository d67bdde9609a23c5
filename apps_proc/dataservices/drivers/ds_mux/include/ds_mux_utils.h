/*
 * The 27.010 multiplexer's frame codec (basic option): an incremental
 * decoder that turns host bytes, in chunks of any size, into frame records,
 * and an encoder that wraps a packet into a frame.
 *
 *   F9 | address | control | length (1 or 2) | information | FCS | F9
 *
 * Address: bit 0 EA (1), bit 1 C/R, bits 2..7 DLCI. Control: the type's
 * code, P/F in 0x10. Length: bit 0 EA; with EA 0 a second octet holds
 * bits 7..14. FCS: CRC-8 (reflected x^8 + x^2 + x + 1) from 0xFF over
 * address, control and length (and the information of UI frames), sent
 * complemented. The codec holds no channel state but the bound of each
 * DLCI's information field (its N1), which its owner keeps current.
 */
#pragma once

#include <stdint.h>

#include "dsm.h"
#include "queue.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DS_MUX_FLAG 0xF9u
#define DS_MUX_PF 0x10u
#define DS_MUX_MAX_LEN 32767u
#define DS_MUX_DLCI_COUNT 4u          /* DLCI 0 (control) and 1..3 */

typedef enum ds_mux_frame_type {
    DS_MUX_FRAME_INVALID = 0,
    DS_MUX_FRAME_SABM = 1,            /* 0x2F */
    DS_MUX_FRAME_UA = 2,              /* 0x63 */
    DS_MUX_FRAME_DM = 3,              /* 0x0F */
    DS_MUX_FRAME_DISC = 4,            /* 0x43 */
    DS_MUX_FRAME_UIH = 5,             /* 0xEF */
    DS_MUX_FRAME_UI = 6,              /* 0x03 */
} ds_mux_frame_type;

/* Results of the decoder and encoder. */
enum { DS_MUX_UTIL_OK = 0, DS_MUX_UTIL_FRAME_ERROR = 1, DS_MUX_UTIL_NULL = 3 };

/* A decoded frame. */
typedef struct ds_mux_frame {
    q_link link;
    uint8_t frame_type;               /* ds_mux_frame_type */
    uint8_t dlci;
    uint8_t cr;
    uint8_t pf;
    uint8_t control;                  /* the octet as received */
    uint16_t length;                  /* information octets */
    dsm_item *information;            /* null when length is 0 */
    uint8_t fcs;                      /* running, then the expected octet */
} ds_mux_frame;

/* One per physical port, kept between chunks. */
typedef struct ds_mux_decoder {
    uint8_t state;                    /* 0/7 hunt, 1 address, 2 control, 3 length,
                                         4 information, 5 FCS, 6 closing flag */
    uint8_t length_first;             /* first length octet while a second is due */
    uint8_t length_second_due;
    uint16_t got;                     /* information octets so far */
    ds_mux_frame *frame;              /* being built */
    q_head frames;                    /* complete ones, oldest first */
    uint32_t frame_errors;            /* frames dropped as malformed */
    uint32_t no_memory;               /* chunks dropped for want of a record */
    /* The largest information field each DLCI takes (its N1), and the one
     * for every other DLCI; 0 allows the codec's own bound, 32,767. A frame
     * whose length field claims more is dropped at that field and decoding
     * hunts for the next flag, so that a bad length cannot swallow the
     * frames behind it. */
    uint16_t n1[DS_MUX_DLCI_COUNT];
    uint16_t n1_other;
    uint32_t oversize;                /* frames dropped for a length above N1 */
} ds_mux_decoder;

/* What the encoder needs to know of a frame. */
typedef struct ds_mux_frame_hdr {
    uint8_t frame_type;
    uint8_t dlci;
    uint8_t cr;
    uint8_t pf;
    uint16_t length;
} ds_mux_frame_hdr;

uint8_t ds_mux_util_fcs(uint8_t fcs, const uint8_t *bytes, uint32_t n);
/* The control code of a type (without P/F); 0 for an invalid type. */
uint8_t ds_mux_util_control_code(uint8_t frame_type);

void ds_mux_util_decoder_init(ds_mux_decoder *d);
/* Frees the frame being built and every queued one. */
void ds_mux_util_decoder_reset(ds_mux_decoder *d);
/* The information bound of a DLCI's frames (0: the codec's own). */
void ds_mux_util_set_n1(ds_mux_decoder *d, uint8_t dlci, uint16_t n1);
/* Consumes the whole chunk (freed). Complete frames join d->frames.
 * DS_MUX_UTIL_OK, DS_MUX_UTIL_FRAME_ERROR when a frame of the chunk was
 * malformed (it is dropped and decoding goes on with the next flag), or
 * DS_MUX_UTIL_NULL. */
int ds_mux_util_decode_input(dsm_item **input, ds_mux_decoder *d);
/* The oldest complete frame, or null. */
ds_mux_frame *ds_mux_util_next_frame(ds_mux_decoder *d);
void ds_mux_util_free_frame(ds_mux_frame *frame);

/* Builds the header of a frame this side sends: a command carries C/R 0
 * and a response C/R 1 when this side responds (initiator 0), the
 * opposite for an initiator. */
void ds_mux_util_prepare_frame_hdr(uint8_t dlci, uint8_t frame_type, int is_command, int pf,
                                   int initiator, ds_mux_frame_hdr *hdr);
/* Wraps *packet (its information, hdr->length octets; may be null for 0)
 * into a frame in place. DS_MUX_UTIL_OK, or DS_MUX_UTIL_FRAME_ERROR (the
 * caller frees the packet) for a length above 32,767, a DLCI above 3, an
 * invalid type or no buffer. */
int ds_mux_util_encode_frame(const ds_mux_frame_hdr *hdr, dsm_item **packet);

#ifdef __cplusplus
}
#endif
