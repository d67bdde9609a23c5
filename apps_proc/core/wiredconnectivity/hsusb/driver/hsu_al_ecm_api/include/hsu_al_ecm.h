/*
 * The USB network adaptation layer: the network function (standard ECM or
 * the vendor-specific form) as the USB network ports of the serial I/O
 * layer (major 3). A data service opens the control port like a serial
 * stream and exchanges encapsulated control messages with the host; the
 * frames move without copying between the bulk pipes and the local IP stack
 * (standard ECM) or channel 8 of the BAM multiplexer (vendor-specific).
 *
 * One instance, on USB core 0. Every entry takes the stack's giant lock;
 * frames from the IP stack and the multiplexer must not come from
 * interrupt context (fatal). Internal inconsistencies are fatal; frames
 * that cannot be carried are dropped, counted and given back.
 */
#pragma once

#include <stdint.h>

#include "cdc_fd.h"
#include "hsu_al_ecm_ip.h"
#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the function driver's init hook ------------------------------------------- */
int hsu_al_ecm_cdc_init_cb(cdc_ctx *ctx, cdc_init_info *info, cdc_app_callbacks *callbacks, void **app);

/* ---- serial driver operations (major 3) -------------------------------------- */
/* Results of the control open. */
#define HSU_AL_ECM_OPEN_OK 0
#define HSU_AL_ECM_OPEN_BAD_RECORD 1
#define HSU_AL_ECM_OPEN_NO_INSTANCE 2
#define HSU_AL_ECM_OPEN_NOT_STARTED 3
/* The stream mode of a control open. */
#define HSU_AL_ECM_STREAM_MODE 4u

int32_t hsu_al_ecm_open(sio_open_record *record);
void hsu_al_ecm_close_data(sio_stream_id stream, sio_port_id port, sio_done_cb done);
int32_t hsu_al_ecm_control_open(sio_open_record *record);
void hsu_al_ecm_control_close(sio_stream_id stream, sio_port_id port, sio_done_cb done);
void hsu_al_ecm_ioctl(sio_stream_id stream, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *param);
void hsu_al_ecm_control_transmit(sio_stream_id stream, sio_port_id port, dsm_item *chain);

/* Driver-private ioctls of the network ports. */
enum {
    HSU_AL_ECM_IOCTL_NETWORK_CONNECTION = 54,   /* driver: uint8_t connected */
    HSU_AL_ECM_IOCTL_SPEED = 55,                /* driver: hsu_al_ecm_speed */
    HSU_AL_ECM_IOCTL_PACKET_FILTER_CB = 56,     /* driver: hsu_al_ecm_filter_reg */
    HSU_AL_ECM_IOCTL_GET_MAC = 57,              /* driver: char[13] */
    HSU_AL_ECM_IOCTL_IS_STD_ECM = 58,           /* driver: uint8_t */
    HSU_AL_ECM_IOCTL_GET_INFO = 80,             /* driver: hsu_al_ecm_info */
};
typedef struct hsu_al_ecm_speed {
    uint32_t upstream;
    uint32_t downstream;
} hsu_al_ecm_speed;
typedef void (*hsu_al_ecm_filter_fn)(uint16_t bitmap, void *data);
typedef struct hsu_al_ecm_filter_reg {
    hsu_al_ecm_filter_fn cb;
    void *data;
} hsu_al_ecm_filter_reg;
typedef struct hsu_al_ecm_info {
    uint8_t kind;      /* written 5 */
    uint32_t value;    /* written 8 */
} hsu_al_ecm_info;
#define HSU_AL_ECM_MAC_TEXT 13u

/* Registration-table part of the network ports (called by the USB ports'
 * entry): 1, or 0 when a registration fails. */
uint32_t hsu_al_ecm_register_ports(sio_register_port_fn register_port);

/* ---- queries of other parts of the stack ----------------------------------------- */
int hsu_al_ecm_is_instance0_open(void);
int hsu_al_ecm_response_in_flight(void);
uint32_t hsu_al_ecm_instance_count(void);
int hsu_al_ecm_is_network_app(void *app);
cdc_ctx *hsu_al_ecm_first_cdc(void);
int hsu_al_ecm_is_ul_accel_enabled(void);
int hsu_al_ecm_is_dl_accel_enabled(void);

/* ---- counters, for the health dump and tests -------------------------------------- */
typedef struct hsu_al_ecm_stats {
    uint32_t rx_zlp, rx_bytes, rx_chains, rx_errors;
    uint32_t tx_bytes, tx_pending_max, dropped, tx_errors, tx_packets;
    uint32_t ctrl_while_disabled, ctrl_deferred, encap_errors, resp_dropped_suspend, ctrl_cdc_busy,
        resend_available, ctrl_rx_alloc_failures;
    uint32_t rx_frames;
} hsu_al_ecm_stats;
void hsu_al_ecm_get_stats(hsu_al_ecm_stats *out);
/* The instance's state: 0 unbound, 1 bound, 2 half open, 3 open. */
uint8_t hsu_al_ecm_state(void);

#ifdef __cplusplus
}
#endif
