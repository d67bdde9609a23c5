/*
 * The BAM multiplexer's client interface: nine logical channels (0..8) to
 * the modem's data path over one pair of BAM pipes. A client opens a
 * channel with its callbacks, writes uplink frames that begin with 8 bytes
 * of headroom (the first word the signature below; the multiplexer puts its
 * frame header there), and gives downlink buffers back.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BAM_DMUX_CHANNELS 9u
#define BAM_DMUX_RESV_SIG 0xF4520BADu
#define BAM_DMUX_HEADROOM 8u

/* Events of a channel. */
#define BAM_DMUX_EVENT_POWER 1u       /* the channel is ready */
#define BAM_DMUX_EVENT_TX_RESUME 2u   /* writes may go on after -3 */

/* Results. */
#define BAM_DMUX_OK 0
#define BAM_DMUX_EINVAL (-1)          /* bad arguments; write: longer than the peer takes */
#define BAM_DMUX_EALREADY (-2)        /* open: already open; write: not open on both sides */
#define BAM_DMUX_EFLOW (-3)           /* write: no descriptor free, TX_RESUME follows */
#define BAM_DMUX_ENOHEADROOM (-4)     /* write: the headroom signature is missing */

typedef struct bam_dmux_ch *bam_dmux_handle;
typedef struct bam_dmux_bufdesc bam_dmux_bufdesc;

typedef void (*bam_dmux_event_cb)(bam_dmux_handle handle, void *priv, uint32_t event, uint32_t value);
/* An uplink buffer given to bam_dmux_write is done with. */
typedef void (*bam_dmux_tx_done_cb)(bam_dmux_handle handle, void *priv, void *user_data, void *buffer);
/* A downlink frame: the client gives desc back with bam_dmux_free_bufdesc. */
typedef void (*bam_dmux_rx_cb)(bam_dmux_handle handle, void *priv, bam_dmux_bufdesc *desc, void *buffer,
                               uint32_t length);

/* 0, -1 (channel 9 or more, a null callback or handle), -2 (already open). */
int bam_dmux_open(uint32_t channel, void *priv, bam_dmux_event_cb event_cb, bam_dmux_tx_done_cb tx_done_cb,
                  bam_dmux_rx_cb rx_cb, bam_dmux_handle *out);
int bam_dmux_close(bam_dmux_handle handle);
/* data: the 8 headroom bytes, then length bytes of frame. */
int bam_dmux_write(bam_dmux_handle handle, void *user_data, void *data, uint32_t length);
int bam_dmux_free_bufdesc(bam_dmux_handle handle, bam_dmux_bufdesc *desc);

#ifdef __cplusplus
}
#endif
