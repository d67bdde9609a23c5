/*
 * Tethering bridge: joins a host serial port to a serial data channel of
 * the modem, so that the host talks to the modem's AT command processor as
 * if it were wired to it.
 *
 *   bridge 0: host port 0x101 ("UART1") or 0x201 ("USB CDC") <-> 0x401 ("DS")
 *   bridge 1: host port 0x21B ("USB CDC2")                    <-> 0x40B ("DATA1")
 *
 * Bytes pass unchanged both ways; each direction is throttled by a
 * watermark queue (low 4,096, high 16,384 bytes, don't-exceed from
 * "/datatx/zvti_bridge_dne_wm_config", 32,768 by default): past the high
 * mark the sending port's inbound flow is disabled, below the low mark it
 * is enabled again. The host's DTR becomes the ready line the modem sees;
 * the modem's DTR, CD and RI go to the host port.
 *
 * The bridge is the device mapper's dial-up service (RDM_DUN_SRVC): the
 * mapper's open of a host port opens its bridge, a close closes it. A host
 * port other than the three above is refused, and so is a second host port
 * for a bridge already open on another one. A close of 0x101 leaves the
 * bridge open and is answered -1, so the device keeps its service.
 *
 * Every action runs on the task "zvti_bridge_task"; the serial and mapper
 * callbacks only queue commands for it.
 *
 * Multiplexing: bridge 0's host port can be switched to 27.010 frames
 * (ds_mux.h). Its DLCIs 1..3 are then the logical ports 0x901..0x903, each
 * joined to the modem's "DATA1".."DATA3" as a host port is to its channel;
 * the modem's "DS" channel has its ready line down, and what it still says
 * is dropped and counted. The host's close-down (CLD, or DISC on DLCI 0)
 * brings the port back to plain bridging.
 */
#pragma once

#include <stdint.h>

#include "ds_mux.h"
#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZVTI_BRIDGE_DNE_FILE "/datatx/zvti_bridge_dne_wm_config"
#define ZVTI_BRIDGE_DNE_DEFAULT 32768u
#define ZVTI_BRIDGE_LOW_WM 4096u
#define ZVTI_BRIDGE_HIGH_WM 16384u
/* The same queues by items: a flood of small packets (AT answers one
 * packet each) takes a pool item per packet long before it makes 16 KB. */
#define ZVTI_BRIDGE_LOW_ITEMS 8u
#define ZVTI_BRIDGE_HIGH_ITEMS 24u

/* Start-up init (group 3): the bridge records, the mapper registration,
 * the command queue and the don't-exceed level. */
void zvti_bridge(void);
/* The task "zvti_bridge_task" (priority 49): hand-shakes and serves the
 * command queue for ever. */
void zvti_bridge_task(uint32_t arg);
/* The task's thread, or 0 while it has not started. */
zvrt_thread zvti_bridge_task_handle_get(void);

/* Switches bridge 0's host port into multiplexing, as an accepted
 * "AT+CMUX=" does once its OK has gone out: the task checks the parameters
 * (refused while "DATA1".."DATA3" carry another bridge or the multiplexer
 * is not idle) and, accepted, starts the multiplexer on the host stream.
 * The outcome: zvti_bridge_mux_info. */
void zvti_bridge_cmux_start(const zvti_bridge_cmux_params *params);

typedef struct zvti_bridge_mux_info {
    uint8_t mux_mode;                 /* bridge 0's host port carries frames */
    int32_t last_cmux_result;         /* 0 accepted, -1 refused, 1 none yet */
    uint32_t ds_dropped_packets;      /* the modem's "DS" output while multiplexing */
    uint32_t ds_dropped_bytes;
} zvti_bridge_mux_info;
void zvti_bridge_get_mux_info(zvti_bridge_mux_info *out);

#ifdef __cplusplus
}
#endif
