// Stand-in for the system monitor until it is built: the failure-reason
// buffer exists, no peer ever writes it, there is no external host, and the
// outbound SMP2P entry does not exist, so the modem is never told and never
// acknowledges.
#include "sys_m.h"

namespace {

struct SysMState {
    char reason[SYS_M_FAILURE_REASON_LEN];
};
SysMState g_sys_m;

}  // namespace

extern "C" {

char *sys_m_failure_reason_buffer(void) { return g_sys_m.reason; }
int sys_m_peer_reason_written(void) { return 0; }
int sys_m_is_external(void) { return 0; }
void sys_m_raise_error_line(void) {}
int sys_m_smp2p_set(uint32_t, uint32_t) { return -3; }
uint32_t sys_m_smp2p_modem_state(void) { return 0; }

}  // extern "C"
