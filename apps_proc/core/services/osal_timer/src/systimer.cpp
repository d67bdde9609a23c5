// The system counter and its conversions, for the OS layer and user modules.
#include <cstring>

#include "timetick.h"
#include "zvrt_mem.h"
#include "zvrt_timer.h"
#include "osal_timer_internal.h"

using osal_timer::g_ot;

namespace {

constexpr uint64_t kAllOnes = ~0ull;

// Leaves out T_TICK, which the callers answer before asking. Any other unit is turned down before
// a device is attached for it.
bool convertible(uint32_t unit) { return unit >= T_USEC && unit <= T_SEC; }

int32_t put_word(uint32_t module_addr, uint32_t word) {
    return zvrt_copy_to_user(module_addr, sizeof word, &word, sizeof word);
}

}  // namespace

extern "C" {

// The lock covers only the reads and writes of the shared handle; the attach and detach calls run
// outside it. A failed attach stores nothing, so the next call tries again.
dal_device_handle zvrt_timer_device_get(void) {
    uint32_t saved = zvrt_intlock_save();
    dal_device_handle h = g_ot.systimer;
    zvrt_intlock_restore(saved);
    if (h) return h;
    if (dal_string_device_attach(TIMETICK_DEVICE_NAME, &h) != DAL_SUCCESS) return nullptr;
    // Two first callers may both attach; the later one gives its handle back.
    saved = zvrt_intlock_save();
    dal_device_handle kept = g_ot.systimer;
    if (!kept) g_ot.systimer = h;
    zvrt_intlock_restore(saved);
    if (kept) {
        dal_device_detach(h);
        return kept;
    }
    return h;
}

// Does not attach the device itself, so zvrt_timer_device_get must have succeeded before; until
// then the answer is all ones.
uint64_t zvrt_timer_get_ticks(void) {
    uint64_t count = 0;
    if (!g_ot.systimer || timetick_get_count64(g_ot.systimer, &count) != DAL_SUCCESS)
        return kAllOnes;
    return count;
}

uint64_t zvrt_timer_convert_time_to_ticks(uint64_t value, uint32_t unit) {
    if (unit == T_TICK) return value;
    dal_device_handle h = convertible(unit) ? zvrt_timer_device_get() : nullptr;
    uint64_t out = 0;
    if (!h || timetick_cvt_to_ticks64(h, value, unit, &out) != DAL_SUCCESS) return kAllOnes;
    return out;
}

uint64_t zvrt_timer_convert_ticks_to_time(uint64_t value, uint32_t unit) {
    if (unit == T_TICK) return value;
    dal_device_handle h = convertible(unit) ? zvrt_timer_device_get() : nullptr;
    uint64_t out = 0;
    if (!h || timetick_cvt_from_ticks64(h, value, unit, &out) != DAL_SUCCESS) return kAllOnes;
    return out;
}

int32_t zvrt_timer_module_service(uint32_t id, uint32_t high_out, uint32_t low_out,
                                  uint32_t value_low, uint32_t value_high, uint32_t unit) {
    if (high_out == 0 || low_out == 0) return -1;
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. High
    // word 1 and low word 0 give 4,294,967,296.
    const uint64_t value = (static_cast<uint64_t>(value_high) << 32) | value_low;
    uint64_t result;
    int32_t rc = 0;
    switch (id) {
    case ZVRT_TIMER_SVC_GET_TICKS:
        // Attaches the device if needed, since the read on the next line would not.
        zvrt_timer_device_get();
        result = zvrt_timer_get_ticks();
        break;
    case ZVRT_TIMER_SVC_TIME_TO_TICKS: result = zvrt_timer_convert_time_to_ticks(value, unit); break;
    // Every count converts, also one whose low word happens to be 0.
    case ZVRT_TIMER_SVC_TICKS_TO_TIME: result = zvrt_timer_convert_ticks_to_time(value, unit); break;
    default:
        result = kAllOnes;
        rc = -1;
        break;
    }
    // Both words are attempted even if the first copy fails. An unknown service number keeps its
    // -1 whatever the copies return; otherwise a failure of the high word is reported ahead of one
    // of the low word.
    const int32_t hi = put_word(high_out, static_cast<uint32_t>(result >> 32));
    const int32_t lo = put_word(low_out, static_cast<uint32_t>(result));
    if (rc != 0) return rc;
    return hi != 0 ? hi : lo;
}

}  // extern "C"
