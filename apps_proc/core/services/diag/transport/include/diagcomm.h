/*
 * The diagnostic service's transports: the host port, a serial stream on
 * the port that the device mapper gives the diagnostic service, which
 * carries the host's requests in and the service's output out, framed for
 * the host.
 *
 * Output comes from the diagnostic task: command responses HDLC-framed in
 * items of the command transmit pool, the output ring's non-HDLC frames in
 * items of the host transmit pool, which the transport re-frames in the
 * HDLC form (or passes on while non-HDLC mode is on). Input is queued on
 * the host receive queue for the task's decoder. Back-pressure comes from
 * the host transmit pool: below 3 free items the host's flow goes down
 * (and event 2618 reports the drop statistics), at 5 it comes back.
 *
 * The modem's diagnostic service is reached over datagram sockets of the
 * IPC router (service 4097: instance 0 control and 2 data, served here; 1
 * the modem's command server): its control messages go to the dispatcher,
 * its data frames are forwarded to the host by the task "diag_fwd_task"
 * (re-framed, or in mode 1 and 2 compressed into LZ4 blocks by
 * "diag_compress_task"), the host's requests for its command table go to
 * it and its responses to the host. Subsystem 18 command 517 sets the
 * forwarding mode.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DIAGCOMM_HOST_TX_ITEMS 12u
#define DIAGCOMM_HOST_TX_ITEM_SIZE 8192u
#define DIAGCOMM_CMD_TX_ITEMS 16u   /* room for the largest response, escaped */
#define DIAGCOMM_CMD_TX_ITEM_SIZE 2048u
#define DIAGCOMM_HOST_RX_ITEMS 12u
#define DIAGCOMM_HOST_RX_ITEM_SIZE 2048u
#define DIAGCOMM_EVENT_DROP 2618u

/* Entry of the start-up task "diag": the transports register their host
 * port with the task and the diagnostic service with the device mapper
 * (compatible with the UART lines and the USB diagnostic function), then
 * the task runs. Never returns. */
void diagcomm_task(uint32_t arg);
/* The registrations alone (tests that start the task themselves). */
void diagcomm_init(void);

/* The host's flow flag (1: the host transmit pool has room) and the times
 * it went down. */
int diagcomm_host_flow(void);
uint32_t diagcomm_host_drops(void);
/* The port id of the open host stream, 0 when none is open. */
uint16_t diagcomm_host_port(void);

/* Mask kinds of the modem's mask packets. */
#define DIAG_FWD_MASK_MSG 1u
#define DIAG_FWD_MASK_LOG 2u
#define DIAG_FWD_MASK_EVENT 4u
#define DIAG_FWD_MASK_MSG_PRESET 8u     /* stream 1 with a preset only */
#define DIAG_FWD_MASK_EVENT_PRESET 16u  /* stream 1 with a preset only */
/* Marks one mask kind (above) waiting for the modem, on stream 0 or 1
 * with preset 0 or 1. Without send_now the diagnostic task sends the mask
 * packets later; with it they are built and sent at once when the modem's
 * control port is open. 1, or 0 for other values (nothing changes). */
int diag_fwd_mask_update(uint32_t kind, uint32_t stream, uint32_t preset, int send_now);

#ifdef __cplusplus
}
#endif
