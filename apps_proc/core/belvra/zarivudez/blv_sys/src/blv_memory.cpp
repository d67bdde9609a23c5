// The free-memory probe and the memory monitor thread.
#include <string.h>

#include "blv_ipc.h"
#include "blv_print.h"
#include "blv_sys.h"
#include "blv_sys_state.h"
#include "fw_env.h"
#include "memheap.h"
#include "zvrt_mem.h"

namespace blv_sys_internal {
// Two separate jobs look at memory here. The probe runs in its caller's thread and measures by
// really allocating, then hands the blocks back. The monitor is a thread of its own that samples
// the system heap's counters and reads its settings again in each round, so a change needs no
// restart. Its control block, stack and started flag live in g_monitor and must outlast the
// thread.
MonitorState g_monitor;
}  // namespace blv_sys_internal

namespace {

using blv_sys_internal::g_monitor;

constexpr uint32_t kProbeFirst = 4u << 20;
constexpr uint32_t kProbeLast = 64u << 10;
constexpr uint32_t kProbeBlocks = 20;
constexpr uint8_t kProbeFill = 0x37;

constexpr uint32_t kMonitorPriority = 152;
constexpr uint32_t kMonitorStackBytes = 1023;
constexpr uint8_t kStackGuard = 0xA5;
constexpr uint32_t kTicksPerSecond = 100;

// One block of the probe: from the heap, or a region of the default pool.
struct ProbeBlock {
    void *heap = nullptr;
    zvrt_phys_region region{};
};

bool probe_take(uint32_t kind, uint32_t size, ProbeBlock &b) {
    if (kind == 0) {
        b.heap = sys_malloc(size);
        if (b.heap == nullptr) return false;
        memset(b.heap, kProbeFill, size);
        return true;
    }
    if (zvrt_phys_region_create(size, &b.region) != 0) return false;
    memset(b.region.host, kProbeFill, size);
    return true;
}

// Does not ask for the kind: the member that was not used still has its initial empty value, and
// both release calls must accept that.
void probe_give(ProbeBlock &b) {
    sys_free(b.heap);
    zvrt_phys_region_delete(&b.region);
}

struct HeapUse {
    uint32_t used, total, heap_used, max_used, max_request;
};

HeapUse heap_use() {
    const memheap *h = sys_memheap();
    return HeapUse{h->used_bytes, h->total, h->used_block_bytes, h->max_used, h->max_request};
}

void monitor_thread(uint32_t) {
    uint32_t last_used = heap_use().used;
    while (g_monitor.stack[kMonitorStackBytes - 1] == kStackGuard) {
        const int interval = fw_getenv_int("memory_monitor_interval", 0);
        const int verbose = fw_getenv_int("memory_monitor_verbose", 0);
        const HeapUse u = heap_use();
        if (interval <= 0) {
            // With the interval unset or not positive, the setting is polled once a second and
            // nothing is printed. last_used stays put, so the next line shows the change since the
            // last printed one.
            tx_thread_sleep(kTicksPerSecond);
            continue;
        }
        // Subtracted as signed 64-bit values: a drop from 1000 to 400 gives -600, not 4294966696.
        const long long change = (long long)u.used - (long long)last_used;
        last_used = u.used;
        const unsigned long free_bytes = (unsigned long)(u.total - u.heap_used);
        if (verbose <= 0)
            blv_printf("Mem: used = %8lu (%+5lld), free = %8lu\r\n", (unsigned long)u.used, change, free_bytes);
        else
            blv_printf("Mem: used = %8lu (%+5lld), free = %8lu, heap_used = %8lu, total = %8lu\r\n",
                       (unsigned long)u.used, change, free_bytes, (unsigned long)u.heap_used, (unsigned long)u.total);
        if (verbose >= 2)
            blv_printf("Mem: max_used = %8lu, max_request = %8lu\r\n", (unsigned long)u.max_used,
                       (unsigned long)u.max_request);
        // Multiplied in 64 bits and capped: 50000000 seconds make 5000000000 ticks, which would
        // wrap in 32 bits. A new setting is noticed only after this sleep.
        const uint64_t ticks = uint64_t(interval) * kTicksPerSecond;
        tx_thread_sleep(ticks > UINT32_MAX ? UINT32_MAX : uint32_t(ticks));
    }
    blv_printf("%s(): exit due stack overflow\r\n", "blv_memory_monitor_thread_cb");
}

}  // namespace

extern "C" {

uint32_t malloc_left_info(uint32_t kind, int verbose) {
    ProbeBlock blocks[kProbeBlocks];
    uint32_t taken = 0, total = 0, size = kProbeFirst;
    if (verbose) blv_printf("== malloc test begin with size: %u bytes ==\n\r", size);
    // A success keeps the size and tries it again; only a failure halves it. With plenty of memory
    // the block limit ends the loop at 20 times 4 MB, 83886080 bytes, so the result is then a
    // lower bound.
    for (int step = 0; taken < kProbeBlocks && size >= kProbeLast; ++step) {
        if (probe_take(kind, size, blocks[taken])) {
            ++taken;
            total += size;
            if (verbose) blv_printf("[%d] malloc with %u, total %u\n\r", step, size, total);
        } else {
            if (verbose) blv_printf("[%d] malloc failed with %u\n\r", step, size);
            size /= 2;
        }
    }
    // Blocks are held until the search ends, since one released earlier could be counted twice.
    for (uint32_t i = 0; i < taken; ++i) probe_give(blocks[i]);
    return total;
}

int blv_memory_monitor_start(void) {
    if (g_monitor.started) return 0;
    g_monitor.stack = static_cast<uint8_t *>(sys_malloc(kMonitorStackBytes));
    if (g_monitor.stack != nullptr) {
        // Written before the thread is created, because the thread tests it before its first
        // round.
        g_monitor.stack[kMonitorStackBytes - 1] = kStackGuard;
        if (tx_thread_create(&g_monitor.thread, "blv_memory_monitor", monitor_thread, 0, g_monitor.stack,
                             kMonitorStackBytes, kMonitorPriority, kMonitorPriority, 0, 1) == TX_SUCCESS) {
            blv_thread_list_add(&g_monitor.thread);
            // Set only on success, so a failed start can be tried again.
            g_monitor.started = true;
            return 0;
        }
    }
    sys_free(g_monitor.stack);
    g_monitor.stack = nullptr;
    blv_printf("Error: fail to create thread memory monitor\r\n");
    return -1;
}

}  // extern "C"
