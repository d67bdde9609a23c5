// The USB health diagnostic commands (subsystem 75): a BAM state-machine
// event, a ping, debug actions and the stack's counters.
#include "byteorder.h"
#include "diagpkt.h"
#include "hsu_al_task.h"
#include "hsu_bam_sm.h"
#include "hsu_log.h"
#include "hsu_log_svc.h"
#include "hsu_platform.h"
#include "hsusb_start.h"
#include "hsusb_start_internal.h"

#include <cstring>

namespace {

// Bytes of the subsystem command header, in requests and responses alike; the payload starts at
// offset 4.
constexpr uint32_t kHeader = 4;
// Counters of the USB log reported by command 2262, in order.
constexpr uint32_t kCounters[] = {21, 22, 23, 14};

struct Health {
    // The last event queued through the diagnostic command, kept only to drop repeats. Transitions
    // from elsewhere do not update it.
    uint32_t last_event;
};
Health g;

// The response is the header and one status byte, 0, five bytes in all. A failed allocation gives
// null, which the handlers pass on as their own result.
void *status_response(uint16_t cmd) {
    auto *rsp = static_cast<uint8_t *>(diagpkt_subsys_alloc(HSU_HEALTH_DIAG_SUBSYS, cmd, kHeader + 1));
    if (rsp != nullptr) rsp[kHeader] = 0;
    return rsp;
}

// The event number travels in the pointer value itself, so there is no buffer to free after the
// task has run this.
void transition_cmd(void *arg) { hsu_bam_sm_transition(uint32_t(reinterpret_cast<uintptr_t>(arg))); }

// Only an event the machine takes in its present state is queued: any other
// would stop the system on a host's word.
void *bam_sm_event(void *request, uint16_t length) {
    // At least 8 bytes are needed: the 4-byte header and the 32-bit little-endian event read
    // below.
    if (length < kHeader + 4) return diagpkt_err_rsp(DIAG_BAD_LEN_F, request, length);
    const uint32_t event = le32_get(static_cast<const uint8_t *>(request) + kHeader);
    if (!hsu_bam_sm_event_acceptable(event)) {
        MSG_LOG(MSG_LVL_ERROR, "USB health: BAM event 0x%08x refused in state %u", event,
            hsu_bam_sm_state());
        return diagpkt_err_rsp(DIAG_BAD_PARM_F, request, length);
    }
    // A repeat of the last event is answered with status 0 but not queued again. The status
    // therefore means the event was accepted, not that the transition has run, as that happens
    // later on the adaptation-layer task.
    if (event != g.last_event) {
        g.last_event = event;
        hsu_al_task_queue_command(transition_cmd, reinterpret_cast<void *>(uintptr_t{event}));
    }
    return status_response(HSU_HEALTH_DIAG_BAM_SM_EVENT);
}

void *ping(void *, uint16_t) { return status_response(HSU_HEALTH_DIAG_PING); }

void *debug(void *request, uint16_t length) {
    // A request of just the header has no sub-command byte and counts as 0, the report.
    const uint8_t sub = length > kHeader ? static_cast<const uint8_t *>(request)[kHeader] : 0;
    switch (sub) {
    case 0:
        MSG_LOG(MSG_LVL_HIGH, "USB health: stack started %d", hsu_conf_sel_stack_started());
        MSG_LOG(MSG_LVL_HIGH, "USB health: BAM state %u", hsu_bam_sm_state());
        MSG_LOG(MSG_LVL_HIGH, "USB health: VBUS bus mode listeners served");
        MSG_LOG(MSG_LVL_HIGH, "USB health: end of report");
        break;
    case 1: {
        const hsu_log_dump_info info{};
        hsu_log_dump(&info);
        break;
    }
    case 2:
    case 3: break;
    default: MSG_LOG(MSG_LVL_HIGH, "USB health: debug sub-command %u", sub); break;
    }
    return status_response(HSU_HEALTH_DIAG_DEBUG);
}

// Slots 0 to 3 hold the log counters in kCounters order, 4 and 5 the XO shutdowns without and with
// VDD minimisation. The response is 4 + 24 = 28 bytes; slot 4, for example, lies at offset 4 + 4 *
// 4 = 20.
void *counters(void *, uint16_t) {
    uint32_t values[6] = {};
    for (uint32_t i = 0; i < 4; ++i) values[i] = hsu_log_event_counter(kCounters[i]).count;
    hsu_lpm_xo_shutdowns(&values[4], &values[5]);
    auto *rsp = static_cast<uint8_t *>(
        diagpkt_subsys_alloc(HSU_HEALTH_DIAG_SUBSYS, HSU_HEALTH_DIAG_COUNTERS, kHeader + sizeof values));
    if (rsp == nullptr) return nullptr;
    for (uint32_t i = 0; i < 6; ++i) le32_put(rsp + kHeader + 4 * i, values[i]);
    MSG_LOG(MSG_LVL_HIGH, "USB counters %u %u %u %u, XO shutdowns %u/%u", values[0], values[1],
        values[2], values[3], values[4], values[5]);
    return rsp;
}

const diagpkt_user_table_entry_type kCommands[] = {
    {HSU_HEALTH_DIAG_BAM_SM_EVENT, HSU_HEALTH_DIAG_BAM_SM_EVENT, bam_sm_event, 0},
    {HSU_HEALTH_DIAG_PING, HSU_HEALTH_DIAG_PING, ping, 0},
    {HSU_HEALTH_DIAG_DEBUG, HSU_HEALTH_DIAG_DEBUG, debug, 0},
    {HSU_HEALTH_DIAG_COUNTERS, HSU_HEALTH_DIAG_COUNTERS, counters, 0},
};

// The 4 is the number of rows in kCommands, so a new command needs both changed. The unset
// processor id is what hsu_health_diag_register tests before it registers the table.
diagpkt_user_table_type g_table = {0, 255, HSU_HEALTH_DIAG_SUBSYS, 4, DIAGPKT_PROC_UNSET, 0,
                                   DIAGPKT_NOT_MODULE, kCommands};

}  // namespace

extern "C" void hsu_health_diag_register(void) {
    if (g_table.proc_id == DIAGPKT_PROC_UNSET) diagpkt_tbl_reg_local(&g_table);
}
