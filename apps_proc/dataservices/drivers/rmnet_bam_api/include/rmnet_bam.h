/*
 * The RmNet data interfaces "rmnet_data0".."rmnet_data3" (raw IP over the
 * BAM multiplexer's channel 0, told apart by a 4-byte mux header), the
 * loopback interface, the IP stack's receive glue of the USB Ethernet
 * function, and the writer of packet-log (DPL) records.
 *
 * Mux header in front of every packet on channel 0: {flags (bits 0..5: the
 * padding bytes after the packet), mux id (interface position + 1), length
 * (packet and padding, big-endian)}. The IP stack leaves 12 bytes of
 * headroom in front of each packet it sends here: the mux header and the
 * multiplexer's frame header are written there, so nothing is copied.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct netbuf;
struct netif;
struct dsm_item;

#define RMNET_BAM_INTERFACES 4
#define RMNET_MUX_HDR_LEN 4u
/* Packets held while the multiplexer has no transmit descriptor free; they
 * leave in order when it has again. */
#define RMNET_BAM_BACKLOG 32u

/* Sets up interface position index as "rmnet_data<index>": 1, or -1. */
int rmnet_bam_init(int index);
/* Sets up interface position index as the loopback interface: 1, or -1. */
int loopback_init(int index);
/* Opens the multiplexer channel of the RmNet interfaces; its result. */
int rmnet_bam_open(void);

/* The data interfaces' send: 0 when queued; otherwise a negative result and
 * the packet freed (it is consumed in every case). */
int rmnet_bam_send(struct netbuf *pkt);
/* lo0's send: the packet comes back in on lo0. -1 for a null packet or one
 * without data (freed), else 0. */
int loopback_send(struct netbuf *pkt);
/* Position of an interface in the stack's list; -1 when absent. */
int rmnet_bam_iface_index(const struct netif *ifp);

/* ---- the USB Ethernet function's frames to the IP stack ----------------------- */
/* The USB layer's routine that takes a received frame back, and the ECM
 * interface the frames arrive on: given by whoever registers ecm_inf_rx
 * with the USB network function. */
typedef void (*ecm_inf_release_fn)(void *frame);
void ecm_inf_bind(ecm_inf_release_fn release, struct netif *ecm);
/* A received Ethernet frame: copied to the IP stack's receive queue and
 * given back to the USB layer at once. */
void ecm_inf_rx(void *frame, uint32_t length);
/* A transmitted packet of the stack (a netbuf, or null): freed. */
void ecm_inf_tx_done(void *packet);

/* ---- packet logging ------------------------------------------------------------ */
#define DPL_LOG_CODE 0x11EBu
#define DPL_SEGMENT_BYTES 256u
#define DPL_HDR_LEN 20u          /* log header, identifier, sequence, segment */
#define DPL_LAST_SEGMENT 0x8000u
/* The identifier {0, 0x01, 0x6F + position, 0x01} of a data interface. */
#define DPL_IFACE_ID(position) (0x00016F01u + ((uint32_t)(position) << 8))
/* Writes the records of one packet of len bytes held in the item chain:
 * 1 when all were committed, 0 when a record could not be had (the code is
 * off) or the chain came up short (that record dropped). */
int dpl_log_packet(const struct dsm_item *chain, uint32_t len, uint32_t iface_id, uint16_t seq);

/* ---- counters ------------------------------------------------------------------- */
typedef struct rmnet_bam_stats {
    uint32_t tx_packets;        /* handed to the multiplexer */
    uint32_t tx_backlogged;     /* held for a free descriptor */
    uint32_t tx_dropped;        /* refused by the multiplexer or no room to hold */
    uint32_t rx_packets;        /* queued for the stack */
    uint32_t rx_bad_mux;        /* mux id other than 1..4, or too short */
    uint32_t rx_no_buffer;      /* the stack had no packet buffer */
    uint32_t logged_tx, logged_rx;
} rmnet_bam_stats;
void rmnet_bam_get_stats(rmnet_bam_stats *out);

#ifdef __cplusplus
}
#endif
