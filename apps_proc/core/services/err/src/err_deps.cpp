// TEMPORARY: see err_deps.h.
#include "err_deps.h"

#include <cstring>

#include "sim_kernel.h"
#include "time_svc.h"

namespace err_tmp {
namespace {
struct Deps {
    char reason[90];   // the system monitor's failure-reason buffer
    uint32_t dload_mode;
    char uart[128];
};
Deps g_deps;
}  // namespace

// Hands out the buffer itself, not a copy, so what a caller writes stays for the next reader;
// callers must keep within its 90 bytes.
char *sys_m_failure_reason_buffer() { return g_deps.reason; }
bool sys_m_peer_reason_written() { return false; }
int sys_m_is_external() { return 0; }
void sys_m_raise_error_line() {}
// Without the system monitor its outbound entry does not exist.
int sys_m_smp2p_set(uint32_t, uint32_t) { return -3; }
uint32_t sys_m_smp2p_modem_state() { return 0; }
int scm_call(uint32_t, uint32_t, const void *, uint32_t, void *, uint32_t) { return -2; }
// Only remembered for scm_dload_mode_get, which gives 0 until the first set because g_deps is
// static.
void scm_dload_mode_set(uint32_t mode) { g_deps.dload_mode = mode; }
uint32_t scm_dload_mode_get() { return g_deps.dload_mode; }
void dload_clear_magic() {}
void dload_write_magic_atomic() {}
void err_save_cpu_context() {}

// The stamp starts at zero and gets the simulated clock's whole count added.
uint64_t time_get() {
    time_timestamp ts = 0;
    time_ts_add_counts(&ts, sim_clock_now());
    return ts;
}

int blv_uart_tx_direct(const char *data, uint32_t length) {
    // Leaves one byte for the terminator: of 200 bytes, the first 127 are kept and 127 is
    // returned.
    const uint32_t n = length < sizeof g_deps.uart - 1 ? length : uint32_t(sizeof g_deps.uart - 1);
    std::memcpy(g_deps.uart, data, n);
    g_deps.uart[n] = '\0';
    return int(n);
}

const char *blv_uart_last_text() { return g_deps.uart; }

}  // namespace err_tmp
