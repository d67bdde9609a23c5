// dcvs_kernel: the kernel's side of CPU frequency scaling: four sampling-timer slots on
// the system timers (a deferrable group), and the elapsed and idle counts the load is measured
// from.
#include <stdlib.h>

#include "dcvs.h"
#include "dcvs_internal.h"
#include "zvrt.h"

namespace dcvs_fw {

namespace {

constexpr uint32_t kSlots = 4;

struct Slot {
    bool used = false;
    dcvs_timer_callback callback = nullptr;
    void *object = nullptr;
    timer_client timer{};
};

Slot g_slots[kSlots];
// Sampling needs no wake-up of its own: an idle processor sleeps through it.
timer_group g_sampling_group{};
bool g_group_set = false;

void slot_fired(timer_cb_data_type data) {
    Slot &s = g_slots[data];
    if (s.used && s.callback != nullptr) s.callback(s.object);
}

Slot *slot_of(uint32_t slot) { return slot >= 1 && slot <= kSlots && g_slots[slot - 1].used ? &g_slots[slot - 1] : nullptr; }

uint64_t kernel_elapsed() {
    const int64_t t = zvrt_idle_elapsed_get();
    return t < 0 ? 0 : uint64_t(t);
}
uint64_t kernel_idle() {
    const int64_t t = zvrt_idle_time_get();
    return t < 0 ? 0 : uint64_t(t);
}
void kernel_reset() { zvrt_idle_time_reset(); }

const KernelTimes kKernel = {kernel_elapsed, kernel_idle, kernel_reset};
const KernelTimes *g_times = &kKernel;

}  // namespace

const KernelTimes &kernel_times() { return *g_times; }
void kernel_times_set(const KernelTimes *times) { g_times = times != nullptr ? times : &kKernel; }

void timers_reset() {
    for (Slot &s : g_slots) {
        if (s.used) timer_undef(&s.timer);
        s = Slot{};
    }
    // The group stays: the timer services may still hold it in their ring.
}

}  // namespace dcvs_fw

using namespace dcvs_fw;

extern "C" uint32_t dcvs_timer_register(dcvs_timer_callback callback, void *object) {
    for (uint32_t i = 0; i < kSlots; ++i) {
        Slot &s = g_slots[i];
        if (s.used) continue;
        s.used = true;
        s.callback = callback;
        s.object = object;
        if (!g_group_set) {
            timer_group_set_deferrable(&g_sampling_group, 1);
            g_group_set = true;
        }
        timer_def(&s.timer, &g_sampling_group, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(slot_fired), i);
        return i + 1;
    }
    return 0;
}

extern "C" void dcvs_timer_start(uint32_t slot, uint32_t ms) {
    if (Slot *s = slot_of(slot)) timer_set_64(&s->timer, ms, 0, T_MSEC);
}

extern "C" uint32_t dcvs_timer_stop(uint32_t slot) {
    Slot *s = slot_of(slot);
    return s != nullptr ? uint32_t(timer_clr_64(&s->timer, T_MSEC)) : 0;
}

extern "C" void dcvs_timer_release(uint32_t slot) {
    if (Slot *s = slot_of(slot)) {
        timer_undef(&s->timer);
        *s = Slot{};
    }
}

extern "C" int dcvs_compare_ascending(const void *a, const void *b) {
    const uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

extern "C" int dcvs_compare_descending(const void *a, const void *b) { return dcvs_compare_ascending(b, a); }
