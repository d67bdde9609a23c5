// Waits with a time-out in counts, and uncached DMA regions.
#include "driver_os_internal.h"
#include "hw_io.h"
#include "timer.h"

namespace driver_os {

int32_t wait_bits(zvrt_signal *signal, uint32_t mask, uint64_t counts) {
    if (signal == nullptr || zvrt_in_interrupt_context() || zvrt_interrupts_disabled()) return -1;
    zvrt_signal_clear(signal, kTimeoutBit);
    // Armed on the timer service, which matches the counter exactly; the
    // wait must wake the processor, so the timer is not deferrable.
    timer_client timer{};
    if (timer_def(&timer, &timer_non_deferrable_group, TIMER_NATIVE_OS_SIGNAL_TYPE, signal,
                  kTimeoutBit) != TE_SUCCESS)
        return -1;
    int32_t result = -1;
    if (timer_set_64(&timer, counts, 0, T_TICK) == TE_SUCCESS) {
        for (;;) {
            const uint32_t bits =
                zvrt_signal_wait(signal, mask | kTimeoutBit, ZVRT_SIGNAL_ATTR_WAIT_ANY);
            if (bits & mask) {
                result = 0;
                break;
            }
            if (bits == 0) break;   // the wait itself failed
            zvrt_signal_clear(signal, kTimeoutBit);
            // The timer of an earlier wait may have set the bit late; only
            // this wait's own expiry is its time-out.
            if (timer_get_64(&timer, T_TICK) == 0) {
                result = 1;
                break;
            }
        }
    }
    timer_undef(&timer);
    return result;
}

DmaResult dma_region_create(uint32_t size, DmaRegion &out) {
    zvrt_mem_pool pool = nullptr;
    if (zvrt_mem_pool_attach("DEFAULT_PHYSPOOL", &pool) != ZVRT_EOK) return DmaResult::no_pool;
    zvrt_mem_region_attr attr;
    zvrt_mem_region_attr_init(&attr);
    attr.kind = ZVRT_MEM_REGION_KIND_DEFAULT;
    attr.cache_mode = ZVRT_MEM_CACHE_MODE_ATTRIBUTE;
    attr.cache_attr = 8;   // outer and inner non-cacheable
    attr.perm = ZVRT_PERM_READ | ZVRT_PERM_WRITE | ZVRT_PERM_EXECUTE;
    attr.size = size;
    zvrt_mem_region region = nullptr;
    if (zvrt_mem_region_create(&region, size, pool, &attr) != ZVRT_EOK)
        return DmaResult::not_created;
    zvrt_mem_region_attr got;
    auto *virt = zvrt_mem_region_attr_get(region, &got) == ZVRT_EOK
                     ? static_cast<uint8_t *>(sim_phys_to_virt(got.virtaddr))
                     : nullptr;
    if (virt == nullptr) {
        zvrt_mem_region_delete(region);
        return DmaResult::no_attributes;
    }
    out = DmaRegion{region, virt, got.physaddr};
    return DmaResult::ok;
}

}  // namespace driver_os
