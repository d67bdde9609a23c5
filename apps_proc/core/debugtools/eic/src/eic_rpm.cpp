// The power-processor abort: a subsystem-37 request arms a timer; when it
// fires (or at once for delay 0) the abort request goes to the power
// processor's resource "misc".
#include "diag.h"
#include "diagpkt.h"
#include "eic.h"
#include "eic_internal.h"
#include "kvp.h"
#include "rpm.h"
#include "zvrt_guard.h"

namespace eic {

namespace {

constexpr uint32_t kMisc = RPM_RESOURCE_TYPE('m', 'i', 's', 'c');
constexpr uint32_t kAbrt = RPM_RESOURCE_TYPE('a', 'b', 'r', 't');
constexpr uint32_t kGuard = 0xDEADBEEF;   // agreed with the power processor

Hook g_abort;
kvp_t *g_kvp;
diagpkt_user_table_entry_type g_entry;
diagpkt_user_table_type g_table = {0, 255, kSubsysTms, 1, DIAGPKT_PROC_LOCAL, 0, DIAGPKT_NOT_MODULE, &g_entry};

void send_abort() {
    MSG_LOG(MSG_LVL_HIGH, "rpm_msg_to_misc_resource_to_abort");
    if (g_kvp != nullptr) {   // without it the post would withdraw instead
        kvp_clear(g_kvp);
        kvp_put(g_kvp, kAbrt, sizeof kGuard, &kGuard);
        rpm_post_request(RPM_ACTIVE_SET, kMisc, 0, g_kvp);
    }
    zvrt::IntLock lock;
    g_abort.armed = false;
}

void abort_due(timer_cb_data_type) { send_abort(); }

}  // namespace

void *rpm_abort_command(void *request, uint16_t length) {
    if (request == nullptr || length < kHeader) return nullptr;
    void *rsp = tms_diag_send_ack(request, length);
    uint8_t type;
    uint32_t delay;
    parse(request, length, &type, &delay);
    bool was_armed;
    {
        zvrt::IntLock lock;
        was_armed = g_abort.armed;
        if (!was_armed) {
            g_abort.armed = true;
            g_abort.type = type;
            g_abort.delay = delay;
        }
    }
    if (was_armed) {
        MSG_LOG(MSG_LVL_HIGH, "eic_rpm: armed already: request ignored");
    } else if (type != 0) {
        // Stays armed: later requests are only logged.
        MSG_LOG(MSG_LVL_ERROR, "eic_rpm: type %d unknown: no abort", type);
    } else if (delay == 0) {
        send_abort();
    } else {
        MSG_LOG(MSG_LVL_HIGH, "eic_rpm: power-processor abort in %d s", delay);
        timer_set(&g_abort.timer, delay, 0, T_SEC);
    }
    return rsp;
}

bool rpm_abort_armed() {
    zvrt::IntLock lock;
    return g_abort.armed;
}

}  // namespace eic

using namespace eic;

extern "C" void eic_rpm_init(void) {
    g_abort = Hook{};
    g_kvp = kvp_create(12);
    timer_def(&g_abort.timer, &timer_non_deferrable_group, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(abort_due),
              0);
    tms_diag_make_entry(&g_entry, kCmdRpmAbort, rpm_abort_command);
    diagpkt_tbl_reg(&g_table);
}
