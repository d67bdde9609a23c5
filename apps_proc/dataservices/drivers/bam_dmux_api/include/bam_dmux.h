/*
 * The BAM multiplexer: nine logical channels (0..8) to the modem's data path
 * over one pair of BAM pipes, each frame behind an 8-byte header. A client
 * opens a channel with its callbacks, writes uplink frames that begin with 8
 * bytes of headroom (the first word the signature below; the multiplexer
 * writes its frame header there, so nothing is copied), and gives the
 * downlink buffers it was lent back with bam_dmux_rx_done.
 *
 * Callbacks are never called with a multiplexer lock held; transmit and
 * receive completions come from the BAM driver's deferred routine.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BAM_DMUX_CHANNELS 9u
#define BAM_DMUX_RESV_SIG 0xF4520BADu
#define BAM_DMUX_HEADROOM 8u

/* The frame header, little-endian on the pipes. */
typedef struct bam_dmux_hdr {
    uint16_t magic;     /* BAM_DMUX_MAGIC */
    uint8_t cmd_opts;   /* bit 1: bits 7..6 state the sender's receive size */
    uint8_t cmd;        /* BAM_DMUX_CMD_* */
    uint8_t pad;
    uint8_t ch_id;
    uint16_t len;       /* payload bytes after the header; 0xFFFF received: the rest */
} bam_dmux_hdr;

#define BAM_DMUX_MAGIC 0x33FCu
#define BAM_DMUX_CMD_DATA 0u
#define BAM_DMUX_CMD_OPEN 1u
#define BAM_DMUX_CMD_CLOSE 2u
#define BAM_DMUX_CMD_OPEN_KEEP_POWER 4u
#define BAM_DMUX_OPT_SIZE 0x02u      /* cmd_opts: the size bits are valid */
#define BAM_DMUX_OPT_SIZE_4096 0x42u /* what this side states: 4096 bytes */

/* Events of a channel (payload in brackets). */
#define BAM_DMUX_EVENT_OPENED 1u         /* open on both sides [uint16_t peer receive size] */
#define BAM_DMUX_EVENT_TX_RESUME 2u      /* writes may go on after -3 or a failure */
#define BAM_DMUX_EVENT_REMOTE_CLOSED 3u  /* the modem closed it: call bam_dmux_close */
#define BAM_DMUX_EVENT_CLOSED 4u         /* closed on both sides; the handle is gone after */
#define BAM_DMUX_EVENT_POWER 5u          /* the pipes went [uint8_t 1] up or [0] down */

/* Results. */
#define BAM_DMUX_OK 0
#define BAM_DMUX_EINVAL (-1)          /* bad arguments; write: longer than the peer takes */
#define BAM_DMUX_EALREADY (-2)        /* open: already open; write: not open on both sides;
                                         close: not opening or open */
#define BAM_DMUX_EFLOW (-3)           /* write: no descriptor free, TX_RESUME follows */
#define BAM_DMUX_ENOHEADROOM (-4)     /* write: the headroom signature is missing */

typedef struct bam_dmux_ch *bam_dmux_handle;
typedef struct bam_dmux_bufdesc bam_dmux_bufdesc;

typedef void (*bam_dmux_event_cb)(bam_dmux_handle handle, void *priv, uint32_t event, void *payload);
/* An uplink buffer given to bam_dmux_write is the client's again: data as
 * written, length with the header, status 0 when it was sent. */
typedef void (*bam_dmux_tx_done_cb)(bam_dmux_handle handle, void *priv, void *user_data, void *data,
                                    uint32_t length, int32_t status);
/* A downlink frame: the payload lies in rx_buffer, which the client gives
 * back with bam_dmux_rx_done. */
typedef void (*bam_dmux_rx_cb)(bam_dmux_handle handle, void *priv, bam_dmux_bufdesc *rx_buffer,
                               void *payload, uint32_t length);

/* Start-up init "bam_dmux": logs, descriptors, and the power vote's
 * watch of the modem's state bits. */
void bam_dmux(void);

/* 0, -1 (channel 9 or more, a null callback or handle), -2 (already open). */
int bam_dmux_open(uint32_t ch_id, void *priv, bam_dmux_event_cb event_cb, bam_dmux_tx_done_cb tx_done_cb,
                  bam_dmux_rx_cb rx_cb, bam_dmux_handle *out);
/* 0; -1 null handle; -2 neither opening nor open. BAM_DMUX_EVENT_CLOSED
 * follows. */
int bam_dmux_close(bam_dmux_handle handle);
/* data: the 8 headroom bytes, then data_len bytes of payload. 0 queued
 * (tx_done follows), or a negative result above. */
int bam_dmux_write(bam_dmux_handle handle, void *user_data, void *data, uint32_t data_len);
/* Gives a downlink buffer back: 0, or -1 (null, not lent, another channel's). */
int bam_dmux_rx_done(bam_dmux_handle handle, bam_dmux_bufdesc *rx_buffer);

#ifdef __cplusplus
}
#endif
