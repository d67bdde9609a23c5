/*
 * SMD: named byte-stream and packet channels to the other processors over
 * ring buffers (FIFOs) in shared memory.
 *
 * A channel is found by name in the channel table of its edge (a pair of
 * hosts: edge 0 is this processor and the modem, edge 15 this processor
 * and the power processor), has one FIFO per direction and a control record
 * per direction with the writer's state, four modem signals (DSR, CTS, CD,
 * RI) and notification flags. An open/close handshake runs over both
 * directions' states. All channel work runs in the SMD tasks ("SMD_HIGH",
 * "smdtask", "SMD_LOW") or a deferred routine; clients post to them and are
 * called back from there.
 *
 * Port kinds: memcpy ports (below: the client hands out and takes back its
 * own buffers), lite ports (smd_lite.h) and, on memcpy ports, the serial
 * ports of smd_sio.h.
 *
 * Misuse (null callbacks, bad options, an invalid channel id) is a fatal
 * error, never an error result.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Hosts. */
#define SMD_HOST_APPS 0u
#define SMD_HOST_MODEM 1u
#define SMD_HOST_RPM 6u
#define SMD_HOST_COUNT 7u

/* Edges this processor uses. */
typedef uint32_t smd_channel_type;
#define SMD_APPS_MODEM 0u
#define SMD_APPS_RPM 15u
#define SMD_EDGE_COUNT 19u

/* Channel id: (remote host << 8) | index. */
typedef uint32_t smd_port_id_type;
#define SMD_PORT_INVALID 0xFFFFu

/* Transfer modes of a channel. */
typedef enum {
    SMD_NO_XFRFLOW = 0,
    SMD_STREAMING_TYPE = 1,
    SMD_PKTXFR_TYPE = 2,
} smd_xfrflow_type;

/* SMD contexts: the tasks and the deferred routine. */
typedef enum {
    SMD_PRIORITY_HIGH = 0,      /* "SMD_HIGH" */
    SMD_PRIORITY_DEFAULT = 1,   /* "smdtask" */
    SMD_PRIORITY_LOW = 2,       /* "SMD_LOW" */
    SMD_PRIORITY_ISR = 3,       /* the deferred routine */
} smd_priority_type;

#define SMD_FIFO_MIN 1024u
#define SMD_FIFO_MAX 131072u
#define SMD_FIFO_DEFAULT 8192u
#define SMD_PACKET_HEADER_SIZE 20u

/* Options of smd_open_memcpy_3. */
#define SMD_OPEN_FLAG_FIFO_SIZE 0x1u
#define SMD_OPEN_FLAG_PRIORITY 0x2u
#define SMD_OPEN_FLAG_XFRFLOW 0x4u
typedef struct smd_open_param_type {
    uint32_t flags;
    uint32_t fifo_size;
    uint32_t priority;        /* smd_priority_type */
    uint32_t transfer_mode;   /* smd_xfrflow_type; 0 takes the table's */
} smd_open_param_type;

/* Client callbacks of a memcpy port. */
/* Hands out the next buffer to send (null or length 0: nothing). */
typedef void (*smd_memcpy_tx_cb_type)(void *data, uint8_t **buffer, uint32_t *length);
/* Takes back the last buffer with the bytes written into it (0 when none
 * was filled) and hands out the next (null: none). */
typedef void (*smd_memcpy_rx_cb_type)(void *data, uint32_t written, uint8_t **buffer, uint32_t *size);
/* No receive buffer: the number of the readable bytes to drop. */
typedef uint32_t (*smd_memcpy_overflow_cb_type)(void *data, uint32_t readable);

typedef void (*smd_close_cb_type)(void *data);
/* Flush outcomes: 3 the remote closed, 4 flushed while closing, 5 done. */
typedef void (*smd_flush_cb_type)(void *data, uint32_t outcome, smd_port_id_type port);
#define SMD_FLUSH_REMOTE_CLOSED 3u
#define SMD_FLUSH_WHILE_CLOSING 4u
#define SMD_FLUSH_DONE 5u

typedef void (*smd_event_cb_type)(void);
typedef void (*smd_event_data_cb_type)(void *data);
/* The port kind's notification of control 51: called when this side
 * starts opening. */
typedef void (*smd_notify_cb_type)(void *data);
/* The result of controls 45 and 46: the bytes of the buffer given up. */
typedef void (*smd_take_cb_type)(void *data, uint32_t bytes);

/* Control codes of smd_memcpy_ioctl. */
enum {
    SMD_IOCTL_CD_ASSERT = 0,
    SMD_IOCTL_CD_DEASSERT = 1,
    SMD_IOCTL_GET_CD = 2,                   /* on_flag */
    SMD_IOCTL_RI_ASSERT = 3,
    SMD_IOCTL_RI_DEASSERT = 4,
    SMD_IOCTL_GET_RI = 5,                   /* on_flag */
    SMD_IOCTL_ENABLE_DTR_EVENT = 6,         /* event_cb */
    SMD_IOCTL_DISABLE_DTR_EVENT = 7,
    SMD_IOCTL_INBOUND_FLOW_ENABLE = 8,
    SMD_IOCTL_INBOUND_FLOW_DISABLE = 9,
    SMD_IOCTL_DSR_ASSERT = 10,
    SMD_IOCTL_DSR_DEASSERT = 11,
    SMD_IOCTL_GET_DTR = 12,                 /* on_flag */
    SMD_IOCTL_GET_CTS = 13,                 /* on_flag */
    SMD_IOCTL_SET_FLOW_CTL = 14,            /* flow */
    SMD_IOCTL_GET_FLOW_CTL = 15,            /* flow_out */
    SMD_IOCTL_GET_MAX_XFER = 27,            /* value_out */
    SMD_IOCTL_SET_MAX_XFER = 28,            /* value */
    SMD_IOCTL_NOP = 30,
    SMD_IOCTL_SET_XFRFLOW = 32,             /* value */
    SMD_IOCTL_ENABLE_DTR_EVENT_EXT = 33,    /* event_data */
    SMD_IOCTL_DISABLE_DTR_EVENT_EXT = 34,
    SMD_IOCTL_ENABLE_CD_EVENT_EXT = 35,     /* event_data */
    SMD_IOCTL_DISABLE_CD_EVENT_EXT = 36,
    SMD_IOCTL_ENABLE_RI_EVENT_EXT = 37,     /* event_data */
    SMD_IOCTL_DISABLE_RI_EVENT_EXT = 38,
    SMD_IOCTL_SET_DRAIN_KIND = 39,          /* value */
    SMD_IOCTL_GET_DRAIN_KIND = 40,          /* value_out */
    SMD_IOCTL_SET_FULL_RX_BUFFERS = 41,     /* value: the packet option byte */
    SMD_IOCTL_GET_FULL_RX_BUFFERS = 42,     /* value_out */
    SMD_IOCTL_SET_PACKET_MODE = 43,         /* value 0..2 */
    SMD_IOCTL_TAKE_TX_BUFFER = 45,          /* take */
    SMD_IOCTL_TAKE_RX_BUFFER = 46,          /* take */
    SMD_IOCTL_ENABLE_CTS_EVENT_EXT = 49,    /* event_data */
    SMD_IOCTL_DISABLE_CTS_EVENT_EXT = 50,
    SMD_IOCTL_SET_NOTIFY = 51,              /* notify */
};

/* Modes of control 43: 2 frames each client buffer as one packet. */
#define SMD_PACKET_MODE_OFF 1u
#define SMD_PACKET_MODE_FRAMED 2u

typedef union smd_ioctl_param_type {
    uint8_t *on_flag;
    smd_event_cb_type event_cb;
    struct {
        smd_event_data_cb_type cb;
        void *data;
    } event_data;
    struct {
        uint8_t tx_flow;
        uint8_t rx_flow;
    } flow;
    struct {
        uint8_t *tx_flow;
        uint8_t *rx_flow;
    } flow_out;
    uint32_t value;
    uint32_t *value_out;
    struct {
        smd_take_cb_type cb;
        void *data;
    } take;
    struct {
        smd_notify_cb_type cb;
        void *data;
    } notify;
} smd_ioctl_param_type;

/* ---- start-up ------------------------------------------------------------ */
/* Start-up hook "smd": the tables, the contexts, the interrupts; then
 * starts "smdtask" from its record. */
void smd_init(void);

/* ---- the channel table ---------------------------------------------------- */
/* The channel id of name on the edge, a reference more (made when absent:
 * "DS" on edge 0 takes index 0, others the lowest free index from 1). */
smd_port_id_type smd_cid_alloc(const char *name, smd_channel_type edge, smd_xfrflow_type mode);
/* The index, or -1. */
int32_t smd_cid_find(const char *name, smd_channel_type edge);
/* 6 set or already equal, 7 already set to the other mode, 1 invalid. */
uint32_t smd_cid_set_mode(smd_port_id_type cid, smd_xfrflow_type mode);
void smd_cid_release(smd_port_id_type cid);

/* ---- memcpy ports ------------------------------------------------------------ */
smd_port_id_type smd_open_memcpy_3(const char *name, smd_channel_type edge, void *data,
                                   smd_memcpy_tx_cb_type source, smd_memcpy_rx_cb_type sink,
                                   smd_memcpy_overflow_cb_type overflow, const smd_open_param_type *options);
smd_port_id_type smd_open_memcpy(const char *name, smd_channel_type edge, smd_memcpy_tx_cb_type source,
                                 void *source_data, smd_memcpy_rx_cb_type sink, void *sink_data,
                                 smd_memcpy_overflow_cb_type overflow, void *overflow_data);
smd_port_id_type smd_open_memcpy_2(const char *name, smd_channel_type edge, smd_memcpy_tx_cb_type source,
                                   void *source_data, smd_memcpy_rx_cb_type sink, void *sink_data,
                                   smd_memcpy_overflow_cb_type overflow, void *overflow_data,
                                   uint32_t fifo_size);
void smd_memcpy_close(smd_port_id_type port, smd_close_cb_type cb, void *data, bool flush_first);
void smd_memcpy_flush(smd_port_id_type port, smd_flush_cb_type cb, void *data);
void smd_memcpy_ioctl(smd_port_id_type port, uint32_t code, smd_ioctl_param_type *param);
/* The client has receive buffers again / data to send. */
void smd_memcpy_notify_read(smd_port_id_type port);
void smd_memcpy_notify_write(smd_port_id_type port);
uint32_t smd_memcpy_read_size(smd_port_id_type port);

/* The lock of the serial ports' queues and receive callbacks. */
void smd_port_lock(void);
void smd_port_unlock(void);

/* ---- tasks and interrupts --------------------------------------------------- */
void smd_signal_channel(smd_port_id_type port);
void smd_send_interrupt(uint32_t host);
/* 0; -2 host above 6; -3 controller not attached; -1 enable failed. */
int32_t smd_intr_disable(uint32_t host);
int32_t smd_intr_enable(uint32_t host);
typedef void (*smd_deferred_fn)(void *arg);
/* Queues fn(arg) on a ring of 15 calls run by a deferred routine; a full
 * ring is fatal. */
void smd_deferred_call(smd_deferred_fn fn, void *arg);

#ifdef __cplusplus
}
#endif
