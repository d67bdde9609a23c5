// TEMPORARY, until the system monitor and the SMD tasks exist: what they will
// do with the modem's state bits, reduced to a log. Once the start-up groups
// are done, a low-priority thread opens the SMP2P pair with the modem the
// way the system monitor does ("master-kernel" out, "slave-kernel" in) and
// prints the modem's SMSM entry and "slave-kernel" value, then every change
// of either. A modem that stops takes its state bits down, so its end shows
// here as a state change.
#include "mproc_watch.h"

#include <stdio.h>

#include "rcevt.h"
#include "sim_kernel.h"
#include "smp2p.h"
#include "smsm.h"

namespace {

constexpr uint32_t kModem = 1;

TX_THREAD g_thread;
alignas(8) uint8_t g_stack[8192];

void smsm_changed(uint32_t, uint32_t old_state, uint32_t new_state, void *) {
    printf("apps_image: modem SMSM state 0x%08x -> 0x%08x\n", old_state, new_state);
}

void watch(uint32_t) {
    rcevt_wait_by_name("initgroups");
    smsm_cb_register(SMSM_MODEM_STATE, 0xFFFFFFFFu, smsm_changed, nullptr);
    printf("apps_image: modem SMSM state 0x%08x\n", smsm_state_get(SMSM_MODEM_STATE));

    smp2p_context *out = nullptr, *in = nullptr;
    const int32_t created = smp2p_create(&out, kModem, "master-kernel");
    const int32_t registered = smp2p_register(&in, kModem, "slave-kernel");
    if ((created != SMP2P_OK && created != SMP2P_ENOTOPEN) ||
        (registered != SMP2P_OK && registered != SMP2P_EPENDING)) {
        printf("apps_image: SMP2P with the modem refused (%d, %d)\n", created, registered);
        return;
    }
    bool first = true;
    for (;;) {
        smp2p_wait(in);
        uint32_t value = 0;
        if (smp2p_read(in, &value) != SMP2P_OK) continue;
        if (first)
            printf("apps_image: SMP2P with the modem open, \"slave-kernel\" 0x%x\n", value);
        else
            printf("apps_image: modem SMP2P \"slave-kernel\" 0x%x\n", value);
        first = false;
    }
}

}  // namespace

void mproc_watch_start() {
    tx_thread_create(&g_thread, "mproc_watch", watch, 0, g_stack, sizeof g_stack, 200, 200,
                     TX_NO_TIME_SLICE, TX_AUTO_START);
}
