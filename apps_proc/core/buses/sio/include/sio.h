/*
 * Serial I/O layer: every byte stream between this processor and a host
 * port or a modem channel.
 *
 * Clients open a stream on a port id with an open record, then transmit
 * packet chains and issue ioctls on it; the layer hands each call to the
 * driver of the port's major number. Port drivers register their ports
 * (below); which service opens which port is the device mapper's (rdm.h).
 *
 * Port ids: major number in bits 15..8 (0..15), minor in bits 7..0 (0..63).
 *   1 UART, 2 USB serial functions, 3 USB network functions, 4 shared-memory
 *   data channels to the modem, 5 the other OS's port, 9 the 27.010
 *   multiplexer's logical ports, 15 the null device.
 * A port that no driver registered, or that was registered disabled, is
 * served by the null device: its open fails.
 *
 * Misuse (a port id outside the majors and minors, a stream number above
 * 127, a stream mode above 4, an open record without queues and without a
 * receive callback) is a fatal error, never an error result.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "dsm.h"
#include "dsm_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t sio_port_id;
typedef int16_t sio_stream_id;      /* 0..127; -1: the open failed */

#define SIO_PORT_ID(major, minor) ((sio_port_id)(((major) << 8) | (minor)))
#define SIO_PORT_MAJOR(port) ((uint32_t)(port) >> 8)
#define SIO_PORT_MINOR(port) ((uint32_t)(port) & 0xFFu)
#define SIO_MAJOR_COUNT 16
#define SIO_MINOR_COUNT 64
#define SIO_STREAM_COUNT 128
#define SIO_NO_STREAM ((sio_stream_id)-1)

enum {
    SIO_MAJOR_UART = 1,
    SIO_MAJOR_USB_SERIAL = 2,
    SIO_MAJOR_USB_NETWORK = 3,
    SIO_MAJOR_SMD = 4,
    SIO_MAJOR_OTHER_OS = 5,
    SIO_MAJOR_MUX = 9,
    SIO_MAJOR_NULL = 15,
};
#define SIO_PORT_OTHER_OS 0x501u

/* Stream types the open sets. */
enum { SIO_STREAM_RX_ONLY = 0, SIO_STREAM_TX_ONLY = 1, SIO_STREAM_RX_TX = 2 };
#define SIO_STREAM_MODE_MAX 4       /* modes 0..4 mean what the port driver says */
#define SIO_RATE_FROM_PORT 32766u   /* bit rate code: the port keeps its own */

/* What a driver's open answers: 0 opened, anything else failed. The null
 * device answers SIO_OPEN_NO_PORT. */
#define SIO_OPEN_OK 0
#define SIO_OPEN_NO_PORT 2

typedef void (*sio_rx_cb)(dsm_item **chain);   /* each received packet chain */
typedef void (*sio_done_cb)(void);             /* close or flush done */
typedef void (*sio_event_cb)(void);            /* a line changed (DTR ...) */
typedef void (*sio_event_data_cb)(void *data);
typedef void (*sio_line_cb)(uint32_t state);   /* a UART's receive line changed */
typedef void (*sio_packet_cb)(uint32_t a, uint32_t b);   /* autodetect found a packet */

typedef struct sio_open_record {
    sio_stream_id stream_id;     /* written by the open */
    uint8_t stream_type;         /* written by the open (SIO_STREAM_*) */
    uint8_t stream_mode;         /* 0..4, for the port driver */
    dsm_watermark *rx_queue;     /* or null */
    dsm_watermark *tx_queue;     /* or null */
    uint16_t rx_bitrate;         /* rate codes; SIO_RATE_FROM_PORT */
    uint16_t tx_bitrate;
    sio_port_id port_id;         /* the open clears it before it returns */
    uint8_t tail_char_used;
    uint8_t tail_char;
    sio_rx_cb rx_cb;             /* or null */
    uint8_t tx_flow;             /* given to the driver as ioctl 14 after the open */
    uint8_t rx_flow;
    uint32_t driver_word_1;
    void *open_param;            /* port-specific; the USB diagnostic port's first
                                    word is its packet pool */
    uint32_t driver_word_2;
} sio_open_record;

/* ---- ioctls ----------------------------------------------------------- */
typedef uint32_t sio_ioctl_cmd;
enum {
    SIO_IOCTL_CD_ASSERT = 0,
    SIO_IOCTL_CD_DEASSERT = 1,
    SIO_IOCTL_GET_CURRENT_CD = 2,        /* on_flag */
    SIO_IOCTL_RI_ASSERT = 3,
    SIO_IOCTL_RI_DEASSERT = 4,
    SIO_IOCTL_GET_CURRENT_RI = 5,        /* on_flag */
    SIO_IOCTL_ENABLE_DTR_EVENT = 6,      /* event_cb */
    SIO_IOCTL_DISABLE_DTR_EVENT = 7,
    SIO_IOCTL_INBOUND_FLOW_ENABLE = 8,
    SIO_IOCTL_INBOUND_FLOW_DISABLE = 9,
    SIO_IOCTL_DSR_ASSERT = 10,
    SIO_IOCTL_DSR_DEASSERT = 11,
    SIO_IOCTL_DTE_READY_ASSERTED = 12,   /* on_flag */
    SIO_IOCTL_GET_CURRENT_RTS = 13,      /* on_flag */
    SIO_IOCTL_SET_FLOW_CTL = 14,         /* flow_ctl */
    SIO_IOCTL_CHANGE_BAUD_RATE = 20,     /* bitrate, after the pending transmission */
    SIO_IOCTL_CHANGE_BAUD_NOW = 21,      /* bitrate */
    SIO_IOCTL_FLUSH_TX = 22,             /* done_cb */
    SIO_IOCTL_CHANGE_MODE = 23,          /* open_record */
    SIO_IOCTL_ENABLE_DTR_EVENT_EXT = 33, /* event_data */
    SIO_IOCTL_DISABLE_DTR_EVENT_EXT = 34,
    SIO_IOCTL_ENABLE_CD_EVENT_EXT = 37,  /* event_data */
    SIO_IOCTL_DISABLE_CD_EVENT_EXT = 38,
    SIO_IOCTL_ENABLE_RI_EVENT_EXT = 39,  /* event_data */
    SIO_IOCTL_DISABLE_RI_EVENT_EXT = 40,
    SIO_IOCTL_UART_DTR_EVENT = 50,       /* event_cb */
    SIO_IOCTL_UART_GET_DTR = 51,         /* on_flag */
    SIO_IOCTL_GET_BITRATE = 81,          /* rate */
};
/* Numbers 15-19, 25-28, 46-49, 61, 63-77 and 80 belong to single drivers. A
 * port ignores a command it does not know. */

/* The command's parameter; which member, the command says. */
typedef union sio_ioctl_param {
    bool *on_flag;                       /* where a line's state is written */
    sio_event_cb event_cb;
    struct {
        sio_event_data_cb cb;
        void *data;
    } event_data;
    struct {
        uint8_t tx_flow;
        uint8_t rx_flow;
    } flow_ctl;
    uint16_t bitrate;
    sio_done_cb done_cb;
    sio_open_record *open_record;
    uint32_t *rate;
    sio_line_cb line_cb;                 /* 50 on a UART */
    sio_packet_cb packet_cb;             /* a UART's packet detection */
    uint32_t value;                      /* driver-private commands' numbers */
    void *driver;                        /* driver-private commands' pointers */
} sio_ioctl_param;

/* ---- port drivers --------------------------------------------------------
 * A driver serves one major number with one operation table. It registers
 * each of its ports with sio_register_port: at start-up from its entry of
 * the registration table (sio_register.cpp), called with the registration
 * callback; a layer that starts later calls sio_register_port directly.
 * The first table registered for a major serves every port of that major;
 * a slot left null gets the layer's default (open fails, transmit is
 * fatal, the rest do nothing). Operations are called on the client's
 * thread; close and control close with the layer's mutex held (they must
 * not block on another client of the layer), the others without it.
 */
typedef int32_t (*sio_open_fn)(sio_open_record *record);            /* SIO_OPEN_OK or failure */
typedef void (*sio_close_fn)(sio_stream_id stream, sio_port_id port, sio_done_cb done);
typedef void (*sio_ioctl_fn)(sio_stream_id stream, sio_port_id port, sio_ioctl_cmd cmd,
                             sio_ioctl_param *param);
typedef void (*sio_transmit_fn)(sio_stream_id stream, sio_port_id port, dsm_item *chain);
typedef void (*sio_flush_tx_fn)(sio_stream_id stream, sio_port_id port, sio_done_cb done);
typedef void (*sio_disable_fn)(sio_port_id port);

typedef struct sio_driver_ops {
    sio_open_fn open;
    sio_close_fn close;
    sio_ioctl_fn ioctl;
    sio_transmit_fn transmit;            /* the driver owns the chain from here */
    sio_flush_tx_fn flush_tx;
    sio_disable_fn disable_device;
    sio_open_fn control_open;
    sio_close_fn control_close;
    sio_ioctl_fn control_ioctl;
    sio_transmit_fn control_transmit;
    uint8_t registered;                  /* set by the layer */
} sio_driver_ops;

typedef struct sio_port_registration {
    uint32_t reserved;                   /* not read */
    uint32_t port_id;                    /* low 16 bits: the port */
    uint8_t absent;                      /* 1: the hardware is not fitted */
    uint8_t enabled;                     /* 0: the null device serves it */
    uint16_t driver_word;                /* read back with sio_get_port_word */
    const sio_driver_ops *ops;           /* null: all defaults */
} sio_port_registration;

/* The registration callback: records the port (a port id above 0xFFF or a
 * minor above 63 is fatal) and answers 1. */
typedef uint32_t (*sio_register_port_fn)(const sio_port_registration *reg);
uint32_t sio_register_port(const sio_port_registration *reg);
/* An entry of the registration table: registers its driver's ports and
 * answers non-zero, or 0 on failure (which stops the start-up's loop). */
typedef uint32_t (*sio_driver_register_fn)(sio_register_port_fn register_port);

/* Registration-table entry of the other OS's port 0x501 (absent, disabled). */
uint32_t sio_other_os_register_port(sio_register_port_fn register_port);
/* The port drivers that sit above this layer (the UART's, the USB serial
 * ports', the multiplexer's logical ports) are fitted into their entries of
 * the registration table by the image, before start-up; an empty entry is
 * skipped. */
#define SIO_DRIVER_ENTRY_UART 0u
#define SIO_DRIVER_ENTRY_USB 1u
#define SIO_DRIVER_ENTRY_MUX 3u
void sio_driver_entry_set(uint32_t entry, sio_driver_register_fn fn);

/* The shared-memory port layer's close with callback data, for
 * sio_smd_close_ext on ports of major 4. */
typedef void (*sio_close_ext_fn)(sio_stream_id stream, sio_port_id port, sio_event_data_cb done,
                                 void *data);
void sio_register_close_ext(sio_close_ext_fn close_ext);

/* ---- clients ---------------------------------------------------------- */
/* The stream id, or SIO_NO_STREAM when all 128 are open or the driver
 * refused. A new stream's driver is given ioctl 14 with the record's flow
 * bytes. The record's port id is 0 afterwards either way. */
sio_stream_id sio_open(sio_open_record *record);
/* The same on the port's control path: needs a transmit queue and a
 * receive queue or callback; no stream type, no ioctl 14. */
sio_stream_id sio_control_open(sio_open_record *record);
void sio_close(sio_stream_id stream, sio_done_cb done);
void sio_control_close(sio_stream_id stream, sio_done_cb done);
/* A null chain is only logged. */
void sio_transmit(sio_stream_id stream, dsm_item *chain);
void sio_control_transmit(sio_stream_id stream, dsm_item *chain);
void sio_ioctl(sio_stream_id stream, sio_ioctl_cmd cmd, sio_ioctl_param *param);
void sio_control_ioctl(sio_stream_id stream, sio_ioctl_cmd cmd, sio_ioctl_param *param);
void sio_flush_tx(sio_stream_id stream, sio_done_cb done);
void sio_disable_device(sio_port_id port);
/* Releases the stream; on a port of major 4 the shared-memory port layer
 * closes it and calls done(data) (other majors: logged only). */
void sio_smd_close_ext(sio_stream_id stream, sio_event_data_cb done, void *data);

/* The port of an open stream; 0 when it is not open. */
sio_port_id sio_stream_port(sio_stream_id stream);
/* The absent flag and driver word the port was registered with; 0 for a
 * port nobody registered. */
uint8_t sio_get_port_flag(sio_port_id port);
uint16_t sio_get_port_word(sio_port_id port);

/* ---- start-up ---------------------------------------------------------- */
/* Group 0: the device mapper's tables, "SIO Log", the empty tables, the
 * null device, then each entry of the registration table in order. */
void sio_init(void);

#ifdef __cplusplus
}
#endif
