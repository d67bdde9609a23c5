/*
 * Serial ports over G-Link: the modem's shared-memory data ports (port ids
 * 0x401 - 0x434, major 4 with the channel's port number as minor, and
 * 0x702) as serial ports of the serial I/O layer (sio.h).
 *
 * Each port is a G-Link channel of the port's name to "mpss" on "SMEM"
 * ("DS", "DATA1" ... "DATA40", ...); its control side is the "_CNTL" twin.
 * Packets are dsm chains on the stream's watermark queues; the modem
 * control lines travel as G-Link signal bits:
 *   bit 31 data-terminal ready, bit 30 ready to receive (the remote's bit 30
 *   gates this side's transmission), bits 29 and 28 two further lines.
 * A channel the modem closes, or that closes without the client asking, is
 * opened again by itself. Data streams in modes 1 and 2 detect the escape
 * "+++" between two 900 ms silences.
 *
 * Every G-Link call but the signal updates of the ioctls runs on the task
 * "glink_sio_task"; the clients' calls only queue work.
 */
#pragma once

#include <stdint.h>

#include "dsm.h"
#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The open record's open_param, when not null: the packet-buffer pool the
 * receive chains of ports 0x402, 0x434, 0x702 and 0x602 come from (null:
 * the default pool); other ports always use the default pool. */
typedef struct glink_sio_pool_config {
    dsm_pool *pool;
    uint32_t fifo_size;      /* kept, not used */
    uint32_t reserved[2];
} glink_sio_pool_config;

/* Signal bits. */
#define GLINK_SIO_SIG_DTR 0x80000000u      /* data-terminal ready */
#define GLINK_SIO_SIG_RTS 0x40000000u      /* ready to receive */
#define GLINK_SIO_SIG_CD 0x20000000u
#define GLINK_SIO_SIG_RI 0x10000000u
/* Local signals of a control stream when created, and of every stream
 * after its close. */
#define GLINK_SIO_SIGS_IDLE 0xE0000000u

/* The ioctls this driver adds to sio.h's (the argument's member in
 * brackets). */
enum {
    GLINK_SIO_IOCTL_STREAM_MODE_0 = 16,          /* the stream mode becomes 0 */
    GLINK_SIO_IOCTL_ESCAPE_CB = 17,              /* [event_cb] called on "+++" */
    GLINK_SIO_IOCTL_ENABLE_RTS_EVENT_EXT = 35,   /* [event_data] remote bit 30 changes */
    GLINK_SIO_IOCTL_DISABLE_RTS_EVENT_EXT = 36,
    GLINK_SIO_IOCTL_SET_DROP_CLOSED = 41,        /* [on_flag] drop packets while closed */
    GLINK_SIO_IOCTL_GET_DROP_CLOSED = 42,        /* [on_flag] */
    GLINK_SIO_IOCTL_SET_FLOW_STOPPED = 52,       /* [on_flag] hold transmission */
    GLINK_SIO_IOCTL_GET_FLOW_STOPPED = 53,       /* [on_flag] */
};

/* Start-up entry "glink_sio" (group 0, after "sio", "dsm", "glink" and the
 * timer services): starts "glink_sio_task" from its record, follows the
 * link to "mpss" on "SMEM" and registers the ports. */
void glink_sio_init(void);

#ifdef __cplusplus
}
#endif
