/*
 * SMD serial ports: the modem's shared-memory data channels as serial ports
 * of the serial I/O layer (sio.h), and the watermark ports beneath them.
 *
 * A port id's low byte is the channel's port number: 1 "DS", 2 to 5
 * "DIAG", 6 "RPCCALL", 7 "RPCRPY", 8 "BT", 9 "CONTROL", 10 "MCPY_RVD",
 * 11 to 50 "DATA1" to "DATA40", 51 "GPSNMEA", 52 "DIAG_2"; each has a
 * control channel named with "_CNTL" ("DIAG_CNTL_2" for 52). Major 4 serves
 * 0x401 - 0x434, major 7 the port 0x702 ("DIAG"); all on edge 0.
 *
 * A watermark port binds a channel to a transmit queue, a receive queue or
 * handler and a packet-buffer pool: in packet mode each packet travels
 * behind a 20-byte header {length, app_field, 0, kind, priority}; in stream
 * mode bytes travel as they are.
 *
 * In this system the G-Link serial ports own these port ids; this driver is
 * registered only where they are not (tests).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "dsm.h"
#include "dsm_queue.h"
#include "smd.h"
#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The open record's open_param, when not null: the pool of the receive
 * chains of ports 0x402, 0x434, 0x602 and 0x702 (null: the small-item
 * pool) and the FIFO size (0: 8192; control ports 1024). */
typedef struct smd_sio_open_param {
    dsm_pool *pool;
    uint32_t fifo_size;
} smd_sio_open_param;

/* Serial ioctls this driver adds to sio.h's. */
enum {
    SMD_SIO_IOCTL_ESCAPE_OFF = 16,        /* the stream mode becomes 0 */
    SMD_SIO_IOCTL_ESCAPE_CB = 17,         /* [event_cb] called on "+++" */
    SMD_SIO_IOCTL_MODE_CB = 18,           /* [event_cb] */
    SMD_SIO_IOCTL_SET_TX_DISABLED = 52,   /* [on_flag] hold transmission */
    SMD_SIO_IOCTL_GET_TX_DISABLED = 53,   /* [on_flag] */
};

/* Registers the driver's ports with the serial I/O layer; a refusal is
 * fatal. */
void smd_sio_register(void);
void smd_sio_close_ex(sio_stream_id stream, sio_port_id port, sio_event_data_cb cb, void *data);
void smd_sio_flush_tx_ex(sio_stream_id stream, sio_port_id port, sio_event_data_cb cb, void *data);
/* 0x400 | (n + 10) for "DATA<n>" or "DATA<n>_CNTL" (n 1 to 40), else 0. */
sio_port_id smd_port_id_from_name(const char *name);

/* ---- watermark ports -------------------------------------------------------- */
typedef void (*smd_wm_rx_cb_type)(smd_port_id_type port, dsm_item *packet, void *data);

/* Controls of smd_wm_ioctl besides the memcpy port's (smd.h). */
enum {
    SMD_WM_IOCTL_ENABLE_DTR_EVENT = 6,     /* event_cb */
    SMD_WM_IOCTL_DISABLE_DTR_EVENT = 7,
    SMD_WM_IOCTL_FLUSH = 22,               /* event_data: cb may be null */
    SMD_WM_IOCTL_CHANGE_TX_QUEUE = 23,     /* event_data.data: the queue */
    SMD_WM_IOCTL_GET_MAX_PACKET = 25,      /* value_out */
    SMD_WM_IOCTL_SET_MAX_PACKET = 26,      /* value */
    SMD_WM_IOCTL_GET_OPTION = 29,          /* value_out */
    SMD_WM_IOCTL_GET_XFRFLOW = 31,         /* value_out */
    SMD_WM_IOCTL_SET_XFRFLOW = 32,         /* value */
    SMD_WM_IOCTL_SET_TX_DISABLED = 47,     /* value */
    SMD_WM_IOCTL_GET_TX_DISABLED = 48,     /* value_out */
};
#define SMD_WM_MAX_PACKET_DEFAULT 0x32000u

smd_port_id_type smd_wm_open_3(const char *name, smd_channel_type edge, dsm_watermark *tx_queue,
                               dsm_watermark *rx_queue, smd_wm_rx_cb_type rx_cb, void *cb_data,
                               uint8_t option, dsm_pool *pool, const smd_open_param_type *options);
smd_port_id_type smd_wm_open_mode(const char *name, smd_channel_type edge, dsm_watermark *tx_queue,
                                  dsm_watermark *rx_queue, smd_wm_rx_cb_type rx_cb, void *cb_data,
                                  uint8_t option, dsm_pool *pool, smd_xfrflow_type mode);
smd_port_id_type smd_wm_open_sized(const char *name, smd_channel_type edge, dsm_watermark *tx_queue,
                                   dsm_watermark *rx_queue, smd_wm_rx_cb_type rx_cb, void *cb_data,
                                   uint8_t option, dsm_pool *pool, smd_xfrflow_type mode, uint32_t fifo_size);
void smd_wm_close(smd_port_id_type port, smd_close_cb_type cb, void *data, bool flush);
void smd_wm_ioctl(smd_port_id_type port, uint32_t code, smd_ioctl_param_type *param);
void smd_wm_notify_write(smd_port_id_type port);

#ifdef __cplusplus
}
#endif
