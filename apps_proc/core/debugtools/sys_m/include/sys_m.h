/*
 * System monitor (sys_m): orderly restarts and power-offs, the modem's
 * SMP2P state bits, and the failure-reason text shared with the fatal-error
 * service.
 *
 * Only what the fatal path uses is declared so far; the system monitor
 * itself is not built yet (sys_m_pending.cpp stands in for it).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The 90-byte failure-reason buffer ("ssr:return:..." texts), of which the
 * fatal-error service writes the first 80 bytes. */
#define SYS_M_FAILURE_REASON_LEN 90u
char *sys_m_failure_reason_buffer(void);
/* Non-zero once the monitor wrote a peer's failure reason into the buffer,
 * which the fatal-error service then keeps. */
int sys_m_peer_reason_written(void);

/* The platform flag that says the chip serves an external host. */
int sys_m_is_external(void);
/* Raises the error status line towards the external host. */
void sys_m_raise_error_line(void);

/* Writes the value into the outbound SMP2P entry ("master-kernel" towards
 * the modem) at the index: 0, or -3 when the entry does not exist. */
int sys_m_smp2p_set(uint32_t value, uint32_t entry);
/* The modem's error state for the fatal path: 8 once the modem
 * acknowledged this processor's failure. */
uint32_t sys_m_smp2p_modem_state(void);

#ifdef __cplusplus
}
#endif
