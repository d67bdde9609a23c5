/*
 * The 27.010 multiplexer (basic option, this side always the responding
 * station): several logical serial channels over the bridged host port.
 *
 * The host opens DLCI 0 (the control channel) with SABM, then DLCIs 1 to 3,
 * which are the serial ports 0x901 to 0x903 ("RDM_MUX_DEV_0" to
 * "RDM_MUX_DEV_2", devices 21 to 23 of the port map) that the rest of the
 * system opens like any serial port. The control channel answers PN, PSC,
 * CLD, Test, FCon, FCoff and MSC; this side sends MSC of its own, resent
 * every T2 up to N2 times. CLD, or DISC on DLCI 0, closes the multiplexer
 * down.
 *
 * It runs inside the tethering bridge's task: the bridge waits on the
 * multiplexer's signal mask as well as its own, hands every returned
 * signal to ds_mux_dispatch_signals and, while its host port is
 * multiplexed, every received chunk to ds_mux_phys_rx.
 *
 * States: 1 idle, 2 parameters set, 4 active, 6 power saving, 8 waking.
 */
#pragma once

#include <stdint.h>

#include "dsm.h"
#include "dsm_queue.h"
#include "sio.h"
#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the application interface. */
typedef enum ds_mux_result {
    DS_MUX_SUCCESS = 0,
    DS_MUX_FAILURE = 1,
    DS_MUX_NULL_PARAM = 2,
    DS_MUX_INVALID_PARAM = 3,
    DS_MUX_INCORRECT_STATE = 4,
} ds_mux_result;

typedef enum ds_mux_state {
    DS_MUX_STATE_IDLE = 1,
    DS_MUX_STATE_PARAMS_SET = 2,
    DS_MUX_STATE_ACTIVE = 4,
    DS_MUX_STATE_POWER_SAVE = 6,
    DS_MUX_STATE_WAKING = 8,
} ds_mux_state;

/* Events given to the client. */
enum { DS_MUX_EVT_ACTIVE = 2, DS_MUX_EVT_ACTIVATION_FAILED = 3, DS_MUX_EVT_CLOSED_DOWN = 5 };

/* Presence bits of the parameter record. */
enum {
    DS_MUX_PARAM_MODE = 0x1, DS_MUX_PARAM_SUBSET = 0x2, DS_MUX_PARAM_PORT_SPEED = 0x4,
    DS_MUX_PARAM_N1 = 0x8, DS_MUX_PARAM_T1 = 0x10, DS_MUX_PARAM_N2 = 0x20,
    DS_MUX_PARAM_T2 = 0x40, DS_MUX_PARAM_T3 = 0x80, DS_MUX_PARAM_K = 0x100,
};

/* The parameters of "+CMUX", which are also the multiplexer's. */
typedef struct zvti_bridge_cmux_params {
    uint16_t mask;
    uint8_t operating_mode;
    uint8_t subset;
    uint8_t port_speed;               /* 1..6: 9,600 .. 230,400 bit/s, reported only */
    uint16_t frame_size_N1;
    uint16_t response_timer_T1;
    uint8_t re_transmissions_N2;
    uint16_t response_timer_T2;       /* units of 10 ms */
    uint32_t wake_up_timer_T3;
    uint8_t window_size_k;
} zvti_bridge_cmux_params;

/* Defaults of absent parameters. */
#define DS_MUX_DEFAULT_PORT_SPEED 1u
#define DS_MUX_DEFAULT_N1 31u
#define DS_MUX_DEFAULT_T1 10u
#define DS_MUX_DEFAULT_N2 3u
#define DS_MUX_DEFAULT_T2 30u
#define DS_MUX_DEFAULT_T3 10u
#define DS_MUX_DEFAULT_K 2u

typedef void (*ds_mux_event_cb)(int32_t event, int32_t unused, void *data);
typedef struct ds_mux_client_event_info {
    ds_mux_event_cb cb;
    void *data;
} ds_mux_client_event_info;

/* ---- parameters (store the value and its presence bit when in range) ---- */
ds_mux_result ds_mux_set_oprt_mode(uint8_t mode, zvti_bridge_cmux_params *p);   /* 0 */
ds_mux_result ds_mux_set_subset(uint8_t subset, zvti_bridge_cmux_params *p);    /* 0..2 */
ds_mux_result ds_mux_set_port_speed(uint8_t speed, zvti_bridge_cmux_params *p); /* 1..6 */
ds_mux_result ds_mux_set_N1(uint32_t n1, zvti_bridge_cmux_params *p);           /* 1..32768 */
ds_mux_result ds_mux_set_T1(uint32_t t1, zvti_bridge_cmux_params *p);           /* 1..255 */
ds_mux_result ds_mux_set_N2(uint32_t n2, zvti_bridge_cmux_params *p);           /* 0..100 */
ds_mux_result ds_mux_set_T2(uint32_t t2, zvti_bridge_cmux_params *p);           /* 2..255 */
ds_mux_result ds_mux_set_T3(uint32_t t3, zvti_bridge_cmux_params *p);           /* 1..255 */
ds_mux_result ds_mux_set_K(uint32_t k, zvti_bridge_cmux_params *p);             /* 1..7 */

/* Stores the parameters (defaults for absent ones) and prepares the
 * physical and I/O layers: state 2. Only while idle. */
ds_mux_result ds_mux_passive_init(const zvti_bridge_cmux_params *params);
/* Claims the host stream and becomes active (the client gets event 2 or 3).
 * Only in state 2. tx_queue is the stream's transmit queue: while it is
 * past its high mark the logical channels hold their frames. */
ds_mux_result ds_mux_active_init(sio_stream_id stream, dsm_watermark *tx_queue,
                                 const ds_mux_client_event_info *info);
/* Closes the multiplexer down as the host's CLD would (the client gets
 * event 5): for an owner whose host stream goes away. Nothing when idle. */
void ds_mux_close_down(void);
/* The current parameters, or null while idle. */
const zvti_bridge_cmux_params *ds_mux_get_cmux_params(void);
ds_mux_state ds_mux_get_state(void);

/* ---- the serial layer --------------------------------------------------- */
/* Entry of the serial layer's registration table: the logical ports
 * 0x901..0x903 (major 9) and their port-map devices 21..23. */
uint32_t ds_mux_ext_sio_init(sio_register_port_fn register_port);

/* ---- the bridge's task ----------------------------------------------------- */
/* Start-up init: the command buffers, the signal table, the wait mask. */
void ds_mux_powerup(void);
/* At the task's start: the signal object whose bits are the multiplexer's
 * signals (bit n for signal n), the handlers and the idle multiplexer. */
void ds_mux_task_init(zvrt_signal *signal);
/* The signals the task waits on for the multiplexer. */
uint32_t ds_mux_wait_mask(void);
/* Runs the handler of every signal among bits, lowest first. */
void ds_mux_dispatch_signals(uint32_t bits);
/* A chunk received on the multiplexed host stream (taken; freed when the
 * multiplexer has no physical layer). */
void ds_mux_phys_rx(dsm_item **chain);
/* The host stream's transmit queue went below its low mark: the logical
 * channels' held frames may go. */
void ds_mux_phys_tx_ready(void);

/* Task layer. Signal numbers 1..15; bit 0x10 (signal 4) only wakes the
 * task to re-read the mask. */
typedef void (*ds_mux_sig_handler)(uint32_t sig, void *data);
void ds_mux_enable_sig(uint32_t sig);
void ds_mux_disable_sig(uint32_t sig);
void ds_mux_set_sig(uint32_t sig);
ds_mux_sig_handler ds_mux_set_sig_handler(uint32_t sig, ds_mux_sig_handler handler, void *data);

/* What the multiplexer counted, for tests and the control socket. */
typedef struct ds_mux_stats {
    uint32_t frame_errors;            /* malformed frames dropped by the decoder */
    uint32_t frames_rx;
    uint32_t frames_tx;
    uint32_t frames_dropped;          /* valid frames with nowhere to go */
    uint32_t tx_failed;               /* frames that could not be framed or sent */
    uint32_t msc_retransmissions;
    uint32_t logical_rx_dropped;      /* data for a port nobody opened */
    uint32_t rdm_assign_tries;        /* port-map requests of the logical ports */
    uint32_t frames_oversize;         /* of frame_errors: a length above the DLCI's N1 */
} ds_mux_stats;
void ds_mux_get_stats(ds_mux_stats *out);

#ifdef __cplusplus
}
#endif
