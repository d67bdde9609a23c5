// PENDING: the USB state callbacks. Nothing starts the USB stack yet, so
// the bus mode stays unknown and the callbacks are only recorded, until a
// test sets a mode (hsu_state_cb_pending_testing.h). The USB platform's
// bus-mode notifier replaces this file.
#include "../testing/hsu_state_cb_pending_testing.h"
#include "hsu_state_cb.h"
#include "zvrt_guard.h"

namespace {

struct StateCbs {
    struct {
        hsu_state_cb cb;
        void *arg;
    } slots[HSU_STATE_CB_MAX];
    uint32_t count;
    bool known;
    uint32_t mode;
};
StateCbs g_state;

}  // namespace

extern "C" {

uint32_t hsu_register_state_cb(hsu_state_cb cb, void *arg) {
    bool call = false;
    uint32_t mode = 0;
    {
        zvrt::IntLock lock;
        if (cb == nullptr || g_state.count == HSU_STATE_CB_MAX) return 0;
        g_state.slots[g_state.count++] = {cb, arg};
        call = g_state.known;
        mode = g_state.mode;
    }
    if (call) cb(mode, arg);
    return 1;
}

void hsu_state_cb_pending_set(uint32_t mode) {
    StateCbs copy;
    {
        zvrt::IntLock lock;
        g_state.known = true;
        g_state.mode = mode;
        copy = g_state;
    }
    for (uint32_t i = 0; i < copy.count; ++i) copy.slots[i].cb(mode, copy.slots[i].arg);
}

uint32_t hsu_state_cb_pending_count(void) { return g_state.count; }

void hsu_state_cb_pending_reset(void) {
    zvrt::IntLock lock;
    g_state = StateCbs{};
}

}  // extern "C"
