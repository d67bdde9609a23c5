// TEMPORARY stand-ins for the parts of the fatal path whose owners have not
// landed yet, each named after the owner's interface. Every one of them is
// harmless here: the sequence still records, writes the reason, runs the
// callbacks and bites. Replace each with the owner's header when it lands.
#pragma once

#include <stdint.h>

#include "err.h"

namespace err_tmp {

// Watchdog: kicking does nothing until the watchdog driver exists.
void dog_hw_kick();
// System monitor: the 90-byte failure-reason buffer shared with it, whether
// it wrote a peer's reason, the external-host flag and error line, and the
// SMP2P entries towards the modem.
char *sys_m_failure_reason_buffer();
bool sys_m_peer_reason_written();
int sys_m_is_external();
void sys_m_raise_error_line();
int sys_m_smp2p_set(uint32_t value, uint32_t entry);
uint32_t sys_m_smp2p_modem_state();
// Shared-memory event log.
void smem_log_event(uint32_t log, uint32_t id, uint32_t d1, uint32_t d2, uint32_t d3);
// Secure world: the legacy call and the download-mode request.
int scm_call(uint32_t service, uint32_t command, const void *req, uint32_t req_len, void *rsp,
             uint32_t rsp_len);
void scm_dload_mode_set(uint32_t mode);
uint32_t scm_dload_mode_get();
void dload_clear_magic();
void dload_write_magic_atomic();
// Memory layer: data-cache maintenance.
void zvrt_mem_cache_clean_all();
// Processor registers for the dump.
void err_save_cpu_context();
// F3 RAM trace.
void f3_trace_save_msg(const err_fatal_desc *desc, uint32_t v1, uint32_t v2, uint32_t v3);
// Driver framework: the "SystemTimer" device's count.
uint64_t system_timer_count();
// Time service: the time stamp of now.
uint64_t time_get();

}  // namespace err_tmp
