// Private state of the start-up code.
#pragma once

#include <cstdint>

#include "kernel_boot.h"
#include "zvrt_mem.h"

namespace kernel_boot {

// Code addresses the processor and the secure world see: the vector table
// at the start of the image's code, the reset routine right after it.
constexpr uint32_t kVectorTable = ZVRT_MEM_CODE_BASE;
constexpr uint32_t kResetRoutine = ZVRT_MEM_CODE_BASE + 0x20;
// The legacy warm-boot command buffer, at the start of the image's data.
constexpr uint32_t kLegacyBuffer = ZVRT_MEM_DATA_BASE;
// The linker's end of the image (message strings end here).
constexpr uint32_t kImageEnd = 0x81900000;

constexpr uint32_t kSctlrReset = 0x00C50078;
constexpr uint32_t kSctlrMmu = 1u << 0;
constexpr uint32_t kSctlrDcache = 1u << 2;
constexpr uint32_t kSctlrBranchPredict = 1u << 11;
constexpr uint32_t kSctlrIcache = 1u << 12;

// The system timer frame of the kernel tick.
constexpr uint32_t kTimerBase = 0x0B025000;
constexpr uint32_t kTickCounts = 192000;

struct BootState {
    // Warm boot.
    uint32_t warm_boot_pending;
    uint32_t collapse_retains_l2;
    uint32_t secure_collapse_notify;   // 1 at load
    uint32_t warm_boot_count;
    // Hooks.
    zvrt_root_body root_body;
    zvrt_idle_sleep_handler sleep_handler;
    zvrt_pre_define_hook pre_define;
    zvrt_irq_dispatcher dispatcher;
    const zvrt_secure_calls *secure_calls;
    // Idle records.
    zvrt_thread idle;
    zvrt_thread kernel_root;
    uint64_t last_tick;        // counter value of the last periodic tick
    uint64_t idle_entry;
    uint64_t last_wakeup;
    uint32_t carried;          // counts not yet credited to the kernel
    uint32_t last_catchup;     // whole ticks credited at the last wake-up
    uint32_t snapshot_tick;    // kernel tick when the tickless sleep began
    bool tickless_pending;
    // Default heap region.
    zvrt_mem_region heap_region;
    uint32_t heap_start;
    uint32_t heap_size;
    // System timer record.
    uint32_t timer_base;
    uint32_t timer_flags;
    zvrt_mutex timer_mutex;
};
extern BootState g_boot;

// The system counter and the tick compare.
uint64_t counter_read();
void compare_set(uint64_t at);
void compare_stop();

// The processor's interrupt entry.
void irq_entry();

// "Idle" and "kernel_root".
void zvrt_idle_main(void *);
void zvrt_kernel_root_main(void *);

}  // namespace kernel_boot
