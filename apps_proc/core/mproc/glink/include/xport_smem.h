/*
 * The G-Link transport to the modem over shared memory ("SMEM" to "mpss").
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up entry "xport_smem": allocates its shared memory, registers with
 * the G-Link core and takes the modem's interrupt. Without shared memory
 * for its FIFOs it stays unregistered. */
void xport_smem_init(void);

/* Once SMSM is up: the transport follows the modem's started bit. When it
 * drops (the modem restarts) the link goes down and the channels see the
 * modem go; when it is set again the link comes back up. */
void xport_smem_watch_remote(void);

#ifdef __cplusplus
}
#endif
