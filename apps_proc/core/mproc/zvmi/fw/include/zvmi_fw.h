/*
 * Start-up of the message framework.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up entry "zvmi_fw": the client framework and the client and service
 * transports over the IPC router. */
void zvmi_fw_init(void);

#ifdef __cplusplus
}
#endif
