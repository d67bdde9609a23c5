/*
 * SMD lite ports: the client reads and writes the channel's FIFOs directly
 * and is told of events through one callback. In packet mode each write is
 * one packet (a 20-byte header {length, 0, 0, 0, 0} and the data) and each
 * read returns one packet; in stream mode bytes flow as they fit.
 *
 * Misuse returns -1 (0 for the open); an existing FIFO of another size than
 * asked is fatal.
 */
#pragma once

#include <stdint.h>

#include "smd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Options of smd_lite_open: bits 0-1 the context, bit 2 stream mode. */
#define SMD_LITE_CONTEXT_DEFAULT 0u   /* "smdtask" */
#define SMD_LITE_CONTEXT_LOW 1u       /* "SMD_LOW" */
#define SMD_LITE_CONTEXT_HIGH 2u      /* "SMD_HIGH" */
#define SMD_LITE_CONTEXT_ISR 3u       /* the deferred routine */
#define SMD_LITE_OPTION_STREAM 0x4u

/* Client events. */
typedef enum {
    SMD_EVENT_OPEN = 1,
    SMD_EVENT_READ = 2,            /* a packet (stream mode: data) to read */
    SMD_EVENT_WRITE = 3,           /* room to write */
    SMD_EVENT_CLOSE = 4,
    SMD_EVENT_DTR = 5,
    SMD_EVENT_CTS = 6,
    SMD_EVENT_CD = 7,
    SMD_EVENT_RI = 8,
    SMD_EVENT_REMOTE_CLOSE = 9,
    SMD_EVENT_PARTIAL_READ = 10,   /* data arrived, the packet is not complete */
} smd_lite_event_type;

typedef struct smd_lite_port *smd_lite_port_handle;   /* opaque */
typedef void (*smd_lite_notify_cb_type)(void *data, smd_lite_event_type event);

/* The port, or 0 for a null or empty name, a disabled edge, an edge
 * without this processor or a FIFO size outside 1024..131072 or not a
 * multiple of 32 (0 means 8192). */
smd_lite_port_handle smd_lite_open(const char *name, smd_channel_type edge, uint32_t options,
                                   uint32_t fifo_size, smd_lite_notify_cb_type cb, void *data);
int32_t smd_lite_close(smd_lite_port_handle port);
/* Bytes read (packet mode: one packet, truncated to size), 0 when nothing
 * is complete; -1 for misuse. */
int32_t smd_lite_read(smd_lite_port_handle port, uint32_t size, void *buffer);
/* Bytes written, 0 when there is no room yet (the client is told with
 * SMD_EVENT_WRITE), -1 when the packet can never fit or for misuse. */
int32_t smd_lite_write(smd_lite_port_handle port, uint32_t size, const void *buffer);
/* Packet mode: the length of the next packet once its header is in (0
 * before); stream mode: the readable bytes. */
int32_t smd_lite_read_size(smd_lite_port_handle port);
int32_t smd_lite_write_space(smd_lite_port_handle port);
/* 1 when the channel's control item and FIFO item both exist. */
int32_t smd_lite_exists(const char *name, smd_channel_type edge);

#ifdef __cplusplus
}
#endif
