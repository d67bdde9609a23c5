/*
 * Application USB interface: one byte-stream channel for a user module over
 * the USB serial port 0x204 (SER3), in the compositions that have it. The
 * module opens the channel once, writes packets to the host, reads the
 * packets the host sent one at a time, and registers a receive notification
 * and a disconnect (DTR drop) notification. The channel is a client of the
 * serial I/O layer like any serial stream; it keeps its own receive queue
 * and copies data between the module's memory and packet buffers.
 *
 * Module services (request words: word0, word1, then the argument block):
 *   66561 open  ()                                   0, -1, -160001
 *   66562 read  (address of the module's buffer pointer, buffer size)
 *                                                    0, -1, -8, -160002
 *   66563 write (module buffer, length)              0, -1, -3, -8
 *   66564 ioctl (command, module function; argument in the block's first
 *                word)                               0, -1, -2, -8
 * Other ids of the row answer -1.
 *
 * A read copies the oldest packet whole into the module's buffer and lets
 * it go. The pointer and the buffer must lie in the module's memory: a copy
 * that the memory checks refuse answers -1 and the packet is dropped. A
 * buffer smaller than the packet answers -1, copies nothing and the packet
 * stays for the next read. Lengths are 16-bit values.
 *
 * The receive callback is called with the module's argument whenever a
 * packet arrives; the DTR callback with the module's argument when the host
 * drops DTR (every unread packet is dropped then).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVAPI_USB_SERVICE_FIRST 66561u
#define ZVAPI_USB_SERVICE_COUNT 25u
#define ZVAPI_USB_OPEN 66561u
#define ZVAPI_USB_READ 66562u
#define ZVAPI_USB_WRITE 66563u
#define ZVAPI_USB_IOCTL 66564u

#define ZVAPI_USB_OK 0
#define ZVAPI_USB_ERROR (-1)
#define ZVAPI_USB_UNKNOWN_IOCTL (-2)
#define ZVAPI_USB_NO_BUFFER (-3)
#define ZVAPI_USB_NOT_OPEN (-8)
#define ZVAPI_USB_ALREADY_OPEN (-160001)
#define ZVAPI_USB_NO_DATA (-160002)

#define ZVAPI_USB_IOCTL_RX_CB 0u
#define ZVAPI_USB_IOCTL_DTR_CB 1u
/* Module callback ids of the two notifications. */
#define ZVAPI_USB_CALLBACK_RX 67u
#define ZVAPI_USB_CALLBACK_DTR 68u

/* The serial port of the channel and the largest write. */
#define ZVAPI_USB_PORT 0x204u
#define ZVAPI_USB_MAX_WRITE 1024u

int32_t zvapi_usb_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1,
                           uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                           uint32_t a7, uint32_t a8, uint32_t a9);

#ifdef __cplusplus
}
#endif
