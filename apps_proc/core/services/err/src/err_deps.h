// TEMPORARY stand-ins for the parts of the fatal path whose owners have not
// landed yet, each named after the owner's interface. Every one of them is
// harmless here: the sequence still records, writes the reason, runs the
// callbacks and resets. Replace each with the owner's header when it lands.
#pragma once

#include <stdint.h>

#include "err.h"

namespace err_tmp {

// System monitor (sys_m): the 90-byte failure-reason buffer shared with it,
// whether it wrote a peer's reason, the external-host flag and error line,
// and its outbound SMP2P entry towards the modem ("master-kernel", written
// without locks on this path) and the modem's error state.
char *sys_m_failure_reason_buffer();
bool sys_m_peer_reason_written();
int sys_m_is_external();
void sys_m_raise_error_line();
int sys_m_smp2p_set(uint32_t value, uint32_t entry);
uint32_t sys_m_smp2p_modem_state();
// Secure-call client: the legacy call and the download-mode request.
int scm_call(uint32_t service, uint32_t command, const void *req, uint32_t req_len, void *rsp,
             uint32_t rsp_len);
void scm_dload_mode_set(uint32_t mode);
uint32_t scm_dload_mode_get();
void dload_clear_magic();
void dload_write_magic_atomic();
// Processor start-up: the registers for the crash dump.
void err_save_cpu_context();
// Time of day: the time stamp of now.
uint64_t time_get();
// Device application: the first debug UART, written without buffering.
// Keeps the last text so that tests can see it.
int blv_uart_tx_direct(const char *data, uint32_t length);
const char *blv_uart_last_text();

}  // namespace err_tmp
