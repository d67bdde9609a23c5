/*
 * UART serial port driver: the serial I/O layer's driver of major 1. It
 * turns streams (open records, watermark queues of packet chains, ioctls,
 * flush callbacks) into calls on the UART device driver, for ports 0x101
 * (the main UART) and 0x102 (the console); 0x103 and 0x104 are registered
 * as their feature properties say but cannot be opened.
 *
 * Ioctls beyond the serial I/O layer's own (sio.h), and their parameters:
 *   13 on_flag: clear-to-send            15 driver: uint8_t[2] out, the
 *   14 flow_ctl: methods 1 none,            transmit and receive methods
 *      4 and 8 hardware (8: automatic    17 event_cb: escape (never raised)
 *      ready line on receive)            18 packet_cb: autodetect's packet
 *   46 driver: uint32_t * or null:          callback
 *      power down (out 0 done, 1 not)    47 power up
 *   48 / 49 break on / off               50 line_cb: the receive line's
 *   51 on_flag: the line is not in          events (1 at once, then 0x1
 *      break                                break, 0x1000 idle again, 0x20
 *   61 value: inactivity time-out, ms       activity while asleep)
 *   63 driver: uint8_t * out, powered;   64 value: loopback on / off
 *      dumps the registers               68 cancel a flush
 *   69 driver: uint32_t * out: purge     81 driver: uint16_t * out, the
 *      transmit (0 done, 5 no transmit      rate code (0 when not open)
 *      side, 7 not open, 8 not powered)
 * A command that needs a parameter and gets none is logged and ignored.
 */
#pragma once

#include <stdint.h>

#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Ports. */
#define SIORS232_PORT_UART1 0x101u
#define SIORS232_PORT_UART2 0x102u
#define SIORS232_PORT_UART3 0x103u
#define SIORS232_PORT_CXM 0x104u

/* Results of the open. */
#define SIORS232_OPEN_REFUSED 1     /* unknown, unconfigured or open port */
#define SIORS232_OPEN_FAILED 255    /* a side or the device could not open */

/* Driver-private ioctls. */
enum {
    SIORS232_IOCTL_GET_FLOW = 15,
    SIORS232_IOCTL_SET_ESCAPE_CB = 17,
    SIORS232_IOCTL_PACKET_DETECT_CB = 18,
    SIORS232_IOCTL_POWER_DOWN = 46,
    SIORS232_IOCTL_POWER_UP = 47,
    SIORS232_IOCTL_BREAK_ON = 48,
    SIORS232_IOCTL_BREAK_OFF = 49,
    SIORS232_IOCTL_INACTIVITY_MS = 61,
    SIORS232_IOCTL_DUMP = 63,
    SIORS232_IOCTL_LOOPBACK = 64,
    SIORS232_IOCTL_CANCEL_FLUSH = 68,
    SIORS232_IOCTL_PURGE_TX = 69,
};

/* Flow-control methods (ioctl 14). */
#define SIORS232_FLOW_KEEP 0u
#define SIORS232_FLOW_NONE 1u
#define SIORS232_FLOW_HARDWARE 4u
#define SIORS232_FLOW_HARDWARE_AUTO 8u

/* Stream modes. */
#define SIORS232_MODE_AUTODETECT 0u
#define SIORS232_MODE_RAW 1u

/* Rate codes and what they select (0: none). */
uint32_t siors232_rate_of_code(uint32_t code);

/* The serial I/O layer's registration-table entry: the driver's start-up,
 * then the four ports in order. Fatal without the "uart_build_props" set or
 * when the layer refuses a port. */
uint32_t siors232_register_ports(sio_register_port_fn register_port);

/* The operations (the serial I/O layer calls them through its table). */
int32_t siors232_mdd_open(sio_open_record *record);
void siors232_mdd_close(sio_stream_id stream, sio_port_id port, sio_done_cb done);
/* The close entry of the UART ports' operation table: siors232_mdd_close. */
void uart_sio_close(sio_stream_id stream, sio_port_id port, sio_done_cb done);
void siors232_mdd_ioctl(sio_stream_id stream, sio_port_id port, sio_ioctl_cmd cmd,
                        sio_ioctl_param *param);
void siors232_mdd_transmit(sio_stream_id stream, sio_port_id port, dsm_item *chain);
void siors232_mdd_flush_tx(sio_stream_id stream, sio_port_id port, sio_done_cb done);
void siors232_mdd_disable_device(sio_port_id port);

#ifdef __cplusplus
}
#endif
