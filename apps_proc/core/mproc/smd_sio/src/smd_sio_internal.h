// The watermark ports, the packet-buffer client beneath them and the serial
// ports above them, shared by the driver's files.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "msg.h"
#include "smd_sio.h"
#include "timer.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace smd_sio {

constexpr uint32_t kHeader = 20;
constexpr uint32_t kWmHosts = 3, kWmChannels = 64;

// A watermark port: one channel's queues, pool and packet state.
struct smd_wm_port {
    smd_port_id_type cid;
    dsm_watermark *tx_queue;
    dsm_item *tx_packet;         // items still to send of the packet in progress
    dsm_item *tx_sent;           // the item handed out last, freed on the next call
    uint8_t tx_header[kHeader];
    dsm_watermark *rx_queue;
    dsm_item *rx_packet;         // the packet being received
    dsm_item *rx_last;           // its last item
    uint8_t rx_header[kHeader];
    uint8_t spare_header[kHeader];
    uint8_t expect_header;
    uint32_t header_have;        // bytes of the header read so far
    uint8_t discarding;
    uint8_t need_item;           // no item was free for the packet's next bytes
    uint32_t rx_remaining;
    smd_wm_rx_cb_type rx_cb;
    void *rx_data;
    uint8_t option;
    uint8_t mode;                // 1 stream, 2 packet
    uint32_t max_packet;
    dsm_pool *pool;
    smd_close_cb_type close_cb;
    void *close_data;
    smd_event_data_cb_type flush_cb;
    void *flush_data;
    smd_event_cb_type dtr_event_cb;
    smd_event_data_cb_type dtr_cb;
    void *dtr_data;
    uint8_t tx_disabled;
    uint32_t sent;
    uint32_t received;
};

// ---- watermark ports (smd_dsm.cpp) ----
smd_wm_port *wm_find(smd_port_id_type cid);   // null when none

// ---- the packet-buffer client (smd_dsm_memcpy.cpp) ----
// Opens the memcpy port whose callbacks serve the watermark port.
smd_port_id_type smd_dsm_memcpy_open(const char *name, smd_channel_type edge, smd_wm_port *port,
                                     const smd_open_param_type *options);
void client_source(void *data, uint8_t **buf, uint32_t *len);
void client_sink(void *data, uint32_t written, uint8_t **buf, uint32_t *size);
uint32_t client_overflow(void *data, uint32_t readable);
// The channel starts again: queued and partial packets go unless the
// remote keeps DTR up.
void client_reset(void *data);
// Frees the packets in progress in both directions.
void client_drop_partial(smd_wm_port *p);
// Hands a complete packet on: handler, receive queue, or freed.
void deliver(smd_wm_port *p, dsm_item *packet);

// ---- serial ports (smd_sio.cpp) ----
void reset_for_tests();
// The channel of an open port (0xFFFF when none) and its escape state (-1).
uint32_t port_channel(sio_port_id port, bool control);
int port_escape_state(sio_port_id port);

}  // namespace smd_sio
