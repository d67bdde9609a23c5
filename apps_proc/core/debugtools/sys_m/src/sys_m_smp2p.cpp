// The modem's SMP2P state bits: its failure, its acknowledgement of this
// processor's failure, its restart and power-off requests and its
// shutdown; and this processor's outbound entry, which the fatal-error path
// writes.
#include <string.h>

#include "err.h"
#include "npa.h"
#include "rcinit.h"
#include "shm_access.h"
#include "smem.h"
#include "sys_m_internal.h"

namespace sys_m {

namespace {

constexpr char kModemPrefix[] = "ssr:return:RDX-MPSS:";
constexpr char kNoReason[] = "No SFR data available";

// The modem's own failure reason, terminated within its item (and within
// what fits the buffer): "" when the item is absent or empty.
void modem_reason(char *out, size_t size) {
    uint32_t item_size = 0;
    const char *item = static_cast<const char *>(smem_get_addr(kModemReasonItem, &item_size));
    size_t n = 0;
    shm_barrier();   // the modem wrote the item before it raised its bit
    if (item != nullptr)
        while (n < item_size && n + 1 < size && item[n] != '\0') ++n;
    if (n != 0) memcpy(out, item, n);
    out[n] = '\0';
}

[[noreturn]] void modem_failed() {
    g.modem_state = kErrorState;
    char text[SYS_M_FAILURE_REASON_LEN];
    modem_reason(text, sizeof text);
    write_peer_reason(kModemPrefix, text[0] != '\0' ? text : kNoReason);
    SYS_M_MSG(MSG_LVL_FATAL, "the modem failed");
    ERR_FATAL(0, 0, 0);
}

void act(uint32_t value, uint32_t changed) {
    // A bit acts when it comes up; one cleared and set again acts again.
    const uint32_t raised = changed & value;
    if (raised & kModemError) modem_failed();
    if (raised & kModemAck) g.modem_state = kErrorState;
    if (raised & kModemWantsRestart) {
        SYS_M_MSG(MSG_LVL_HIGH, "the modem asks for a restart");
        sys_m_request_restart();
    }
    if (raised & kModemWantsPowerOff) {
        SYS_M_MSG(MSG_LVL_HIGH, "the modem asks for a power-off");
        sys_m_request_poweroff();
    }
    if (raised & kModemShutDown) {
        bool absorbed;
        lock();
        absorbed = g.expect_ack;
        g.expect_ack = false;
        if (!absorbed) g.modem_stopped = true;
        unlock();
        if (absorbed) SYS_M_MSG(MSG_LVL_HIGH, "the modem has shut down as asked");
        else SYS_M_MSG(MSG_LVL_HIGH, "the modem has shut down");
        if (!absorbed) sys_m_shutdown_proceed();
    }
}

}  // namespace

}  // namespace sys_m

using namespace sys_m;

extern "C" {

int sys_m_smp2p_set(uint32_t value, uint32_t entry) {
    if (entry != kModemHost || g.out == nullptr) return -3;
    return smp2p_modify_ex(g.out, 0xFFFFFFFFu, value, SMP2P_FLAG_NO_LOCK) == SMP2P_OK ? 0 : -3;
}

uint32_t sys_m_smp2p_modem_state(void) {
    if (g.modem_state == kErrorState) return kErrorState;
    uint32_t value = 0;
    if (g.in != nullptr && smp2p_read_ex(g.in, &value, SMP2P_FLAG_NO_LOCK) == SMP2P_OK && (value & kModemAck))
        g.modem_state = kErrorState;
    return g.modem_state;
}

void sys_m_smp2p_task(uint32_t) {
    rcinit_task_handshake();
    smp2p_context *out = nullptr, *in = nullptr;
    int32_t rc = smp2p_create(&out, kModemHost, "master-kernel");
    if (rc == SMP2P_ENOTOPEN) {
        smp2p_wait(out);   // until the pair with the modem opens
        rc = SMP2P_OK;
    }
    if (rc != SMP2P_OK) ERR_FATAL(rc, 0, 0);
    g.out = out;
    rc = smp2p_register(&in, kModemHost, "slave-kernel");
    if (rc != SMP2P_OK && rc != SMP2P_EPENDING && rc != SMP2P_EINUSE) ERR_FATAL(rc, 0, 0);
    g.in = in;
    npa_define_marker("/ssr/smp2p/inited");
    for (;;) {
        smp2p_wait(in);
        uint32_t value = 0;
        rc = smp2p_read(in, &value);
        if (rc != SMP2P_OK) ERR_FATAL(rc, 0, 0);
        const uint32_t changed = g.last_in ^ value;
        SYS_M_MSG(MSG_LVL_HIGH, "modem \"slave-kernel\" 0x%x -> 0x%x", g.last_in, value);
        SYS_M_ULOG(2, "slave-kernel 0x%x changed 0x%x", value, changed);
        g.last_in = value;
        act(value, changed);
    }
}

}  // extern "C"
