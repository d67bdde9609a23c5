/*
 * The USB serial adaptation layer: the serial driver of major 2 of the
 * serial I/O layer. It joins serial streams to the USB serial functions of
 * the current composition: the modem ports (0x201, 0x21B) to ACM function
 * instances, every other serial port (diagnostics 0x202, NMEA 0x203, SER3
 * 0x204, SER4 0x20F, trace 0x214, DCI 0x217, SER5 0x21C, SER6 0x21D) to
 * OBEX-style instances.
 *
 * Every entry point runs under the stack's giant lock. Received packets
 * reach the client's receive callback (or receive queue) from the
 * adaptation task; what a client transmits is queued while the host has not
 * configured the function (or dropped, on ports that do not keep it).
 */
#pragma once

#include <stdint.h>

#include "cdc_fd.h"
#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the function drivers' init hooks --------------------------------------- */
int hsu_al_ser_acm_init(cdc_ctx *ctx, cdc_init_info *info, cdc_app_callbacks *callbacks, void **app);
int hsu_al_ser_obex_init(cdc_ctx *ctx, cdc_init_info *info, cdc_app_callbacks *callbacks, void **app);

/* ---- the serial driver's operations -------------------------------------------- */
/* Results of the open. */
#define HSU_AL_SER_OPEN_OK 0
#define HSU_AL_SER_OPEN_FAILED 1        /* null record, unknown port, not in the composition */
#define HSU_AL_SER_OPEN_NO_SLOT 2       /* modem ports: the ACM instance is taken */
#define HSU_AL_SER_OPEN_NOT_STARTED 3   /* the USB stack has not started */

/* What the open record's open_param points at on the ports that take their
 * receive pool from the client (0x202, 0x20F, 0x214, 0x217). */
typedef struct hsu_al_ser_open_ext {
    dsm_pool *pool;
    uint8_t bam_mode;                   /* trace port: 1 hands the data to the BAM */
} hsu_al_ser_open_ext;

int32_t hsu_al_ser_open(sio_open_record *record);
void hsu_al_ser_close(sio_stream_id stream, sio_port_id port, sio_done_cb done);
void hsu_al_ser_ioctl(sio_stream_id stream, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *param);
void hsu_al_ser_transmit(sio_stream_id stream, sio_port_id port, dsm_item *chain);
void hsu_al_ser_flush_tx(sio_stream_id stream, sio_port_id port, sio_done_cb done);

/* Driver-private ioctls of the USB serial ports. */
enum {
    HSU_AL_SER_IOCTL_GET_FLOW = 15,       /* driver: uint8_t[2], the bytes of ioctl 14 */
    HSU_AL_SER_IOCTL_ESCAPE_CB = 17,      /* event_cb: modem ports in raw-data mode */
    HSU_AL_SER_IOCTL_GET_RX_SIZE = 25,    /* rate: the receive buffer size per read */
    HSU_AL_SER_IOCTL_SET_RX_SIZE = 26,    /* value */
    HSU_AL_SER_IOCTL_GET_VALUE = 27,      /* rate: the value kept by 28 */
    HSU_AL_SER_IOCTL_SET_VALUE = 28,      /* value */
};
/* Stream mode 1 on a modem port: raw data, with the escape detector. */
#define HSU_AL_SER_MODE_RAW 1u

/* Registration-table entry of the USB serial ports (major 2). */
uint32_t sio_usb_register_ports(sio_register_port_fn register_port);

#ifdef __cplusplus
}
#endif
