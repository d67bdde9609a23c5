/*
 * Subsystem control over the message framework, as the system monitor uses
 * it: a client per peer processor (to ask it to shut down, to report
 * subsystem events, to announce hibernation) and this processor's service
 * (the modem's restart, power-off, failure-reason and subsystem-event
 * requests).
 */
#pragma once

#include <stdint.h>

#include "zvmi_csi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Peers: 18 the modem (its service instance 34), 20 a second processor
 * (36). */
#define SSCTL_PEER_MODEM 18u
#define SSCTL_PEER_SECOND 20u

/* Results of a client command. */
#define SSCTL_CMD_OK 0
#define SSCTL_CMD_FAILED 1
#define SSCTL_CMD_BUSY 2      /* the previous command to that peer is still outstanding */

/* Command 0x20, 0x21, 0x23 (request: ssctl_subsys_event_req_msg_v02) or
 * 0x24 to the peer; the peer stays busy until its indication, a failure or
 * 9 s. */
int zvmi_ssctl_v02_client_send_cmd(uint32_t peer, uint32_t cmd, const void *request);

/* Registers the service (instance 16); its handle, 0 on failure. */
zvmi_csi_service_handle zvmi_ssctl_v02_service_register(zvmi_csi_os_params *os_params);
/* The command in progress (0x20 or 0x21) is carried out: its indication
 * goes to the connected client. 8 for any other command in progress. */
zvmi_csi_error zvmi_ssctl_v02_service_send_done(void);
/* The command in progress, 0 when none. */
uint32_t zvmi_ssctl_v02_service_cmd(void);

#ifdef __cplusplus
}
#endif
