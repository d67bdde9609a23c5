/*
 * Delays the caller by spinning on the low word of a 19.2 MHz hardware counter. Start-up code runs
 * busywait first, which works out the counter's address from the timer device's properties and
 * publishes it in g_busywait. After that busywait_us reads the counter through that address; until
 * then it returns at once without waiting.
 */
#include "busywait.h"

#include "dal.h"
#include "devcfg.h"
#include "hw_io.h"
#include "hwio.h"
#include "sim_cpu.h"
#include "timetick.h"

namespace {

struct BusywaitState {
    uint32_t counter;   // address of the counter's low word; 0 before start-up
};
BusywaitState g_busywait;

constexpr uint64_t kCountsPerMs = 19200;

}  // namespace

extern "C" {

int32_t busywait(void) {
    dal_device_handle timer = nullptr;
    dal_result r = dal_string_device_attach(TIMETICK_DEVICE_NAME, &timer);
    if (r != DAL_SUCCESS) return r;
    dal_prop_handle props{};
    r = dal_sys_get_property_handle_str(TIMETICK_DEVICE_NAME, &props);
    dal_prop_value base{}, offset{};
    if (r == DAL_SUCCESS) r = dal_sys_get_property_value(&props, "ZVTIMER_BASE", 0, &base);
    if (r == DAL_SUCCESS) r = dal_sys_get_property_value(&props, "ZVTIMER_OFFSET", 0, &offset);
    dal_device_detach(timer);
    if (r != DAL_SUCCESS) return r;

    // A failed HWIO attach or mapping is not an error: the address from the property is then used
    // unmapped.
    uint32_t address = base.val.number;
    dal_device_handle hwio = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_HWIO, &hwio) == DAL_SUCCESS) {
        uint32_t mapped = 0;
        if (hwio_map_region_by_address(hwio, address, &mapped) == DAL_SUCCESS) address = mapped;
        dal_device_detach(hwio);
    }
    address += offset.val.number;
    __atomic_store_n(&g_busywait.counter, address, __ATOMIC_RELEASE);
    return int32_t(address);
}

void busywait_us(uint32_t us) {
    const uint32_t counter = __atomic_load_n(&g_busywait.counter, __ATOMIC_ACQUIRE);
    if (counter == 0) return;
    // 19.2 counts per microsecond, rounded down: 10 us gives 192 counts.
    const uint32_t wait = uint32_t(uint64_t(us) * kCountsPerMs / 1000);
    const uint32_t start = in_dword(counter);
    for (;;) {
        // Unsigned subtraction stays right when the low word wraps: from 0xFFFFFFF0 to 0x10 is 32
        // counts.
        const uint32_t elapsed = in_dword(counter) - start;
        if (elapsed >= wait) return;
        // The spin is processor time: let the simulated clock run through it.
        sim_cpu_spin(wait - elapsed);
    }
}

}  // extern "C"
