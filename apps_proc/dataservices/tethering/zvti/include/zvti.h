/*
 * The control relay of the USB network function: a host that runs its own
 * client of the modem's data services sends framed message-framework
 * packets on the function's control channel (port 0x307, "USB NET WWAN");
 * they go to the modem's control channel "DATA40_CNTL" (0x432) and the
 * answers and indications come back the same way.
 *
 * A packet on both channels: a 6-octet frame header {u8 interface type,
 * u16 length of everything after the interface type, u8 flags, u8 service
 * type, u8 client id}, then the service message (7-octet header {u8
 * control, u16 transaction id, u16 message id, u16 TLV length}, TLVs), all
 * little-endian.
 *
 * The host's DTR binds the modem side: raised, the data-port mapper (DPM)
 * is asked to open "DATA40_CNTL" for the function's endpoint (what ioctl 80
 * of the control stream reports) with one hardware data port, and the
 * channel opens with its ready line up; dropped, the mapper closes it and
 * the channel closes. A host packet that arrives before DTR binds first.
 *
 * The modem must see the function's endpoint where the host names its own:
 * in the wireless-data bind (0xA2) and the data-format messages (0x20,
 * 0x21, 0x2B, 0x2C) the endpoint TLV is rewritten; a data-format set (0x20)
 * that names one makes it the host's endpoint, which replaces the modem's
 * in the start (0x20) and throughput (0xA4) responses. Messages without
 * the TLV, and those of other services, pass byte for byte.
 *
 * A host packet shorter than the 13 octets of both headers, or whose frame
 * length disagrees with its size, is dropped and counted, and so is a
 * rewritten message that does not decode.
 *
 * Flow: toward the host the queue stops the modem channel above 4,096
 * bytes and lets it go below 1,024; toward the modem, past 4,096 bytes host
 * packets are dropped and counted until it falls below 1,024.
 *
 * Every action runs on "zvti_task"; callbacks only post commands.
 */
#pragma once

#include <stdint.h>

#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the framing ------------------------------------------------------------- */
#define ZVTI_FRAME_HDR_LEN 6u
#define ZVTI_SVC_HDR_LEN 7u
#define ZVTI_HDR_LEN 13u           /* both headers: TLVs begin here */
#define ZVTI_MSG_MAX 8192u         /* the longest control message either side carries */
#define ZVTI_SVC_TYPE_AT 4u        /* octet of the service type */
#define ZVTI_MSG_ID_AT 9u          /* octets of the message id */
#define ZVTI_SVC_WDS 0x01u
#define ZVTI_SVC_WDA 0x1Au

/* Queue levels, both directions. */
#define ZVTI_LOW_WM 1024u
#define ZVTI_HIGH_WM 4096u
#define ZVTI_DNE_WM 8192u

/* The ports and the channel the mapper binds. */
#define ZVTI_USB_PORT 0x307u
#define ZVTI_MODEM_PORT 0x432u
#define ZVTI_MODEM_CHANNEL "DATA40_CNTL"

typedef struct zvti_ep {
    uint32_t ep_type;
    uint32_t iface_id;
} zvti_ep;

/* The endpoints of the rewrite: the function's (read at the mapper's
 * open), the one the modem is to see, and the host's own. */
typedef struct zvti_ep_info {
    zvti_ep usb;
    zvti_ep modem;
    zvti_ep host;
} zvti_ep_info;

/* A packet as the host sent it: 0 usable, -1 shorter than both headers,
 * -2 its frame length disagrees with its size. */
int32_t zvti_frame_check(const uint8_t *packet, uint32_t size);

/* Results of the rewrites. */
#define ZVTI_REWRITE_UNCHANGED 0   /* the packet goes as it is */
#define ZVTI_REWRITE_DONE 1        /* out holds the packet to send */
#define ZVTI_REWRITE_FAILED (-1)   /* drop it */

/* Host to modem (the packet passed zvti_frame_check): the endpoint of the
 * named wireless-data and data-format requests. */
int32_t zvti_rmnet_ep_info_translation_req(zvti_ep_info *eps, const uint8_t *packet, uint32_t size,
                                           uint8_t *out, uint32_t out_size, uint32_t *out_len);
/* Modem to host: the endpoint of the start and throughput responses. */
int32_t zvti_rmnet_ep_info_translation_resp(const zvti_ep_info *eps, const uint8_t *packet, uint32_t size,
                                            uint8_t *out, uint32_t out_size, uint32_t *out_len);

/* ---- the task -------------------------------------------------------------------- */
/* Start-up init (group 2): the state, the command queue, the port map's
 * callbacks for service 5 and device 11's compatibility. */
void zvti_task_init(void);
/* The task "zvti_task" (priority 48): hand-shakes, starts its port-mapper
 * client and serves the command queue for ever. */
void zvti_task_entry(uint32_t arg);
zvrt_thread zvti_task_handle_get(void);

typedef struct zvti_stats {
    uint32_t to_modem;             /* packets relayed each way */
    uint32_t to_host;
    uint32_t ul_flow_dropped;      /* host packets dropped while the queue toward the modem was full */
    uint32_t dl_dropped;           /* modem packets the queue toward the host could not take */
    uint32_t bad_frames;           /* short, or a length that disagrees */
    uint32_t rewrite_failures;     /* messages that did not decode or encode */
    uint32_t unbound_dropped;      /* host packets the modem side could not be bound for */
    uint32_t dropped_commands;     /* unknown command ids */
    uint8_t modem_port_open;
    uint8_t dpm_ready;
    uint8_t ul_flow_ctl;
    int16_t usb_stream;
    int16_t modem_stream;
    zvti_ep_info eps;
} zvti_stats;
void zvti_get_stats(zvti_stats *out);

#ifdef __cplusplus
}
#endif
