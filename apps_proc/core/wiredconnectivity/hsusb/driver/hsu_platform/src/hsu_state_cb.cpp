// The USB state callbacks of other subsystems, over the bus-mode notifier:
// each is a listener of the notifier, told the mode at once when one has
// been notified.
#include "err.h"
#include "hsu_platform_internal.h"
#include "hsu_state_cb.h"
#include "zvrt_guard.h"

namespace {

struct StateCb {
    hsu_state_cb cb;
    void *arg;
};

struct StateCbs {
    StateCb slots[HSU_STATE_CB_MAX];
    uint32_t count;
};
StateCbs g;

void relay(uint32_t mode, void *data) {
    const StateCb *s = static_cast<const StateCb *>(data);
    s->cb(mode, s->arg);
}

}  // namespace

extern "C" uint32_t hsu_register_state_cb(hsu_state_cb cb, void *arg) {
    StateCb *slot;
    {
        zvrt::IntLock lock;
        if (cb == nullptr || g.count == HSU_STATE_CB_MAX) return 0;
        slot = &g.slots[g.count++];
        *slot = StateCb{cb, arg};
    }
    if (hsu_bus_mode_register(relay, slot) == 0) ERR_FATAL(g.count, 0, 0);
    uint32_t mode = 0;
    if (hsu_platform::bus_mode_known(&mode)) cb(mode, arg);
    return 1;
}
