// Start and stop of the core OS layer, the registry mutex, the module debug
// levels and the interrupt glue.
#include <string.h>

#include <initializer_list>

#include "err.h"
#include "hsu_log.h"
#include "jos.h"
#include "jos_internal.h"

namespace jos {

namespace {

// Sets up and tears down the shared state g and links controller interrupts to the job thread.
// jos_init comes first, because jinterrupt_setup takes its record from the pools prepared there.
// On an interrupt the bus layer calls deferred_hook with that record, and the hook queues the
// client's dsr as a job. jos_uninit undoes the start in reverse order, jobs before mutex.
constexpr uint16_t kTimedEventDeferredIrq = 381;
constexpr uint32_t kDeferredIrqMark = 0xDEADDEADu;

// From the bus layer's deferred routine: the controller's deferred routine
// runs as a job on the job thread.
void deferred_hook(void *arg) {
    auto *rec = static_cast<jinterrupt *>(arg);
    // A client may register without a dsr; then no job is queued.
    if (rec->dsr == nullptr) return;
    hsu_log_timed_event(kTimedEventDeferredIrq, kDeferredIrqMark);
    if (rec->job->thread_index != 0) ERR_FATAL(rec->job->thread_index, 0, 0);
    JTASK_SCHEDULE(rec->job, 0, rec->dsr, rec->dsr_arg);
}

}  // namespace

}  // namespace jos

using jos::g;

extern "C" {

int jos_init(const jos_mem_region pools[JOS_MEM_POOLS]) {
    if (pools == nullptr || pools[0].virt == nullptr || pools[0].size == 0) return HSU_OS_EINVAL;
    // The lists and counters are dropped, not walked, so blocks from an earlier start become
    // unknown here. next_number is left alone, so allocation numbers run on.
    memset(g.pools, 0, sizeof g.pools);
    memset(g.free_lists, 0, sizeof g.free_lists);
    g.large_free = nullptr;
    g.live = nullptr;
    g.dma_free = nullptr;
    g.dma_live = nullptr;
    g.stats = jos_mem_stats{};
    for (uint32_t i = 0; i < JOS_MEM_POOLS; ++i) {
        if (pools[i].virt == nullptr || pools[i].size == 0) continue;
        g.pools[i] = {static_cast<uint8_t *>(pools[i].virt), pools[i].phys, pools[i].size, 0};
        // Blocks start 8-byte aligned on this build.
        const uint32_t skew = uint32_t(reinterpret_cast<uintptr_t>(pools[i].virt) & 7u);
        // With a base address ending in 5, skew is 5 and 3 bytes count as used, so the first block
        // starts at an address ending in 8.
        if (skew != 0) g.pools[i].used = 8 - skew;
    }
    int rc = jos::jobs_start();
    if (rc != 0) return rc;
    if (hsu_os_mutex_alloc(&g.registry_mutex) != 0) {
        jos::jobs_stop();
        return HSU_OS_ENOMEM;
    }
    g.registry_created = true;
    return 0;
}

void jos_uninit(void) {
    // Jobs end first, so none can still use the mutex or the DMA blocks released below.
    jos::jobs_stop();
    if (g.registry_created) {
        hsu_os_mutex_free(g.registry_mutex);
        g.registry_created = false;
    }
    jdma_free_all();
    dump_mem_status();
}

void jos_registry_lock(void) { hsu_os_mutex_lock(g.registry_mutex); }

void jos_registry_unlock(void) { hsu_os_mutex_unlock(g.registry_mutex); }

// Every module at level 2, except those whose faults matter most.
void jos_debug_levels_reset(void) {
    memset(g.debug_levels, 2, sizeof g.debug_levels);
    for (uint32_t m : {0u, 10u, 20u, 30u, 40u, 60u, 240u}) g.debug_levels[m] = 6;
    g.debug_levels[35] = 1;
}

uint8_t jos_debug_level(uint32_t module) {
    return module < JOS_DEBUG_MODULES ? g.debug_levels[module] : 0;
}

int jinterrupt_setup(uint32_t bus, hsu_os_isr_fn isr, void *isr_arg, jtask_fn dsr, void *dsr_arg,
                     jinterrupt_handle *out) {
    if (out == nullptr) return HSU_OS_EINVAL;
    auto *rec = static_cast<jinterrupt *>(JOS_MALLOC(sizeof(jinterrupt)));
    if (rec == nullptr) return HSU_OS_ENOMEM;
    *rec = {bus, isr, isr_arg, dsr, dsr_arg, nullptr};
    int rc = jtask_init(&rec->job, 0);
    // Registered only once the job exists, since deferred_hook dereferences rec->job.
    if (rc == 0 && hsu_os_bus_isr_register(bus, isr, isr_arg, jos::deferred_hook, rec) != 0) {
        jtask_uninit(rec->job);
        rc = HSU_OS_EFAIL;
    }
    if (rc != 0) {
        JOS_FREE(rec);
        return rc;
    }
    *out = rec;
    return 0;
}

void jinterrupt_teardown(uint32_t bus, jinterrupt_handle h) {
    if (h == nullptr) return;
    // Unregistering precedes the frees because the hook uses both record and job. The caller
    // passes the bus given at setup; h->bus is not consulted.
    if (hsu_os_bus_isr_unregister(bus, h->isr, h->isr_arg) != 0) HSU_ULOG(HSU_LOG_ENG, "JDRIVER, failed");
    jtask_uninit(h->job);
    JOS_FREE(h);
}

}  // extern "C"
