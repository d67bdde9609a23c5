// Reset, cold and warm boot, kernel entry, the application-define step and
// the secure monitor calls.
#include <cstring>

#include "boot_internal.h"
#include "err.h"
#include "hw_io.h"
#include "memheap.h"
#include "sim_cpu.h"
#include "zvrt_pgtable.h"

namespace kernel_boot {

namespace {

// Brings the simulated core from reset into the kernel, and back again after a power collapse.
// kernel_reset serves both cases and picks one by g_boot.warm_boot_pending. A cold boot builds the
// memory map, turns the MMU on, registers the resume address and enters the kernel, which calls
// zvrt_app_define through define_step. A warm boot reuses the existing map and returns into
// zvrt_power_collapse, which set the flag. Hooks and the secure-call table are read from g_boot,
// so they must be registered before kernel_reset to count in a cold boot.
constexpr const char *kInitFile = "zvrt_init";
constexpr uint16_t kLineStackCheck = 98;
constexpr uint16_t kLineNoHeapRegion = 128;
constexpr uint16_t kLineNoIdle = 138;
constexpr uint16_t kLineNoKernelRoot = 147;
constexpr uint32_t kIdlePriority = 255;
constexpr uint32_t kIdleStack = 2048;
constexpr uint32_t kRootPriority = 1;
constexpr uint32_t kRootStack = 1024;
constexpr uint32_t kPsciCpuSuspend = 0x84000001;
constexpr uint32_t kPowerStateRetainL2 = 0x40000004;
constexpr uint32_t kPowerStateDeep = 0x40000008;
constexpr uint32_t kLegacySetBoot = 1;
constexpr uint32_t kLegacyWarmNotify = 0x4001000;
constexpr uint32_t kLegacyIdleNotify = 0x402000;
constexpr uint32_t kLegacyMagic = 0xDEADBEEF;
constexpr uint32_t kLegacyBufferWords[9] = {0x24, 0x10, 0x18, 0x401, 4, 0, 0xC, 0xC, 0};
constexpr uint32_t kLegacyEntryWord = 5;

constexpr uint32_t kSetBootFlags = 4;

// The newer secure-call interface (set-boot-address, idle notification)
// when the secure-call client gave it and the secure world takes it.
bool secure_calls_available() {
    // The acquire load pairs with the release store in zvrt_secure_calls_register, so a non-null
    // table is seen with its fields filled in.
    const zvrt_secure_calls *c = __atomic_load_n(&g_boot.secure_calls, __ATOMIC_ACQUIRE);
    return c != nullptr && c->available != nullptr && c->available() != 0;
}

void write_sysreg_or(uint32_t reg, uint32_t bits) {
    sim_cpu_write_sysreg(reg, sim_cpu_read_sysreg(reg) | bits);
}

// Steps 1 to 5 of every reset. The host processor has no mode bits and no
// mode stacks: each kernel thread runs on its host stack and interrupts on
// the simulated CPU's own.
void processor_setup() {
    sim_cpu_write_sysreg(SIM_SYSREG_SCTLR, kSctlrReset);
    // Bit 0 is already clear in kSctlrReset, so this stores 0x00C50078 a second time; the boot
    // test expects both writes.
    sim_cpu_write_sysreg(SIM_SYSREG_SCTLR, kSctlrReset & ~kSctlrMmu);
    // Stale instructions and translations go before the caches come on.
    sim_cpu_maintain(SIM_MAINT_ICIALLU, 0);
    sim_cpu_maintain(SIM_MAINT_TLBIALL, 0);
    // 0x00C50078 with bits 2, 11 and 12 added gives 0x00C5187C.
    write_sysreg_or(SIM_SYSREG_SCTLR, kSctlrDcache | kSctlrIcache | kSctlrBranchPredict);
    sim_cpu_barrier(SIM_BARRIER_DSB);
    sim_cpu_barrier(SIM_BARRIER_DMB);
    write_sysreg_or(SIM_SYSREG_ACTLR, 0x4);
    write_sysreg_or(SIM_SYSREG_CPACR, 0xF00000);   // full access to coprocessors 10 and 11
    sim_cpu_barrier(SIM_BARRIER_ISB);
    // Bit 30 enables the floating-point unit. The coprocessor access granted above must have taken
    // effect first, hence the barrier before this write.
    sim_cpu_write_sysreg(SIM_SYSREG_FPEXC, 0x40000000);
    sim_cpu_barrier(SIM_BARRIER_DSB);
}

// Needs the kernel table to exist: zvrt_mem_init builds it on a cold boot, and a warm boot finds
// it still there. Table base and domain access are set before the enable bit, because translation
// starts with that write.
void mmu_on() {
    sim_cpu_write_sysreg(SIM_SYSREG_TTBCR, 0);
    sim_cpu_write_sysreg(SIM_SYSREG_CONTEXTIDR, 0);
    sim_cpu_write_sysreg(SIM_SYSREG_TTBR0, zvrt_pgtable_table_addr(ZVRT_ASID_KERNEL) | 0x9);
    sim_cpu_write_sysreg(SIM_SYSREG_DACR, 0x55555555);   // every domain "client"
    write_sysreg_or(SIM_SYSREG_SCTLR, kSctlrMmu);
    sim_cpu_barrier(SIM_BARRIER_ISB);
    sim_cpu_write_sysreg(SIM_SYSREG_VBAR, kVectorTable);
}

// The secure world resumes this core at the reset routine after a collapse.
void register_warm_entry() {
    if (secure_calls_available()) {
        g_boot.secure_calls->set_boot_address(kSetBootFlags, kResetRoutine);
        return;
    }
    auto *buf = static_cast<uint32_t *>(sim_phys_to_virt(kLegacyBuffer));
    if (!buf) return;
    std::memcpy(buf, kLegacyBufferWords, sizeof kLegacyBufferWords);
    // The template holds 0 in this word; the resume address replaces it on every call.
    buf[kLegacyEntryWord] = kResetRoutine;
    sim_cpu_maintain(SIM_MAINT_DCCMVAC, kLegacyBuffer + 4 * kLegacyEntryWord);
    // Repeats while the result is positive. The signed cast matters: an error such as 0xFFFFFFFF
    // becomes -1 and ends the loop, where an unsigned test would go on.
    while (int32_t(kernel_smc_call_legacy(kLegacySetBoot, 0, kLegacyBuffer)) > 0) {
    }
}

// Runs on the reset path after processor_setup, with the MMU still off. The pending flag is
// cleared here, so a later reset is cold unless zvrt_power_collapse sets it again.
void warm_boot() {
    mmu_on();
    ++g_boot.warm_boot_count;
    if (g_boot.secure_collapse_notify && !secure_calls_available())
        kernel_smc_call_legacy(kLegacyWarmNotify, kLegacyMagic, 0);
    g_boot.warm_boot_pending = 0;
}

// The operand carries the cache level less one in bits 3..1, so 0 is level 1 and 2 is level 2.
// Level 1 goes first: its dirty lines may land in level 2, which the second step then writes out.
void clean_data_caches() {
    sim_cpu_maintain(SIM_MAINT_DCCSW, 0);        // level 1
    sim_cpu_maintain(SIM_MAINT_DCCSW, 1u << 1);  // level 2
}

void define_step(void *first_free) {
    // The vector table's interrupt entry, now that there is a kernel.
    kernel_boot_irq_entry_install();
    zvrt_app_define(first_free);
}

// Answers null when creation fails; callers treat that as fatal. The entry function is given a
// null argument.
zvrt_thread make_thread(const char *name, uint32_t priority, uint32_t stack,
                        zvrt_thread_entry entry) {
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, name);
    zvrt_thread_attr_set_priority(&attr, uint16_t(priority));
    zvrt_thread_attr_set_stack_size(&attr, stack);
    zvrt_thread t = nullptr;
    return zvrt_thread_create(&t, &attr, entry, nullptr) == ZVRT_EOK ? t : nullptr;
}

}  // namespace

void zvrt_kernel_root_main(void *) {
    if (const zvrt_root_body body = g_boot.root_body) body();
}

}  // namespace kernel_boot

using namespace kernel_boot;

extern "C" {

void kernel_reset(void) {
    processor_setup();
    // Zero at load, so the first reset is cold.
    if (g_boot.warm_boot_pending) {
        warm_boot();
        return;
    }
    // mmu_on points the processor at the table built here, so the two cannot be swapped.
    zvrt_mem_init(kImageEnd);
    mmu_on();
    register_warm_entry();
    kernel_c_entry();
}

// kernel_reset ignores the -1: on the host a stopped kernel simply returns through here.
int32_t kernel_c_entry(void) {
    zv_rtos_enter(define_step);
    return -1;
}

void zvrt_app_define(void *) {
    zvrt_thread_lists_init();
    if (g_boot.pre_define) g_boot.pre_define(0, 0);
    zvrt_tls_init();
    // The idle records start afresh with every kernel.
    g_boot.last_tick = g_boot.idle_entry = g_boot.last_wakeup = 0;
    g_boot.carried = g_boot.last_catchup = g_boot.snapshot_tick = 0;
    g_boot.tickless_pending = false;
    if (zvrt_heap_region_init() != ZVRT_EOK) ERR_FATAL_AT(kInitFile, kLineNoHeapRegion, 0, 0, 0);
    g_boot.idle = make_thread("Idle", kIdlePriority, kIdleStack, zvrt_idle_main);
    if (!g_boot.idle) ERR_FATAL_AT(kInitFile, kLineNoIdle, 0, 0, 0);
    // Lower numbers are more urgent in this kernel, so "kernel_root" at 1 runs ahead of "Idle" at
    // 255.
    g_boot.kernel_root = make_thread("kernel_root", kRootPriority, kRootStack, zvrt_kernel_root_main);
    if (!g_boot.kernel_root) ERR_FATAL_AT(kInitFile, kLineNoKernelRoot, 0, 0, 0);
}

// Unlike zvrt_app_define, this neither clears the idle records nor creates "kernel_root".
void kernel_boot_idle_start(void) {
    g_boot.idle = make_thread("Idle", kIdlePriority, kIdleStack, zvrt_idle_main);
    if (!g_boot.idle) ERR_FATAL_AT(kInitFile, kLineNoIdle, 0, 0, 0);
}

void zvrt_pre_define_hook_register(zvrt_pre_define_hook hook) { g_boot.pre_define = hook; }

// Keeps the pointer, not a copy: the table must stay valid for as long as secure calls can be
// made.
void zvrt_secure_calls_register(const zvrt_secure_calls *calls) {
    __atomic_store_n(&g_boot.secure_calls, calls, __ATOMIC_RELEASE);
}

void zvrt_root_body_register(zvrt_root_body body) { g_boot.root_body = body; }

int32_t zvrt_power_collapse(uint32_t mode, uint32_t arg) {
    if (mode == 0) {
        // Outstanding memory accesses finish before the core stops.
        sim_cpu_barrier(SIM_BARRIER_DSB);
        sim_cpu_wait_for_interrupt();
        return 0;
    }
    if (mode != 1 && mode != 2) return ZVRT_EINVALID;
    // The registers stay on this host thread's stack: nothing to save.
    g_boot.warm_boot_pending = 1;
    // zvrt_idle_wait later passes the inverse as its flag: after mode 1 it sends 0, after mode 2
    // it sends 1.
    g_boot.collapse_retains_l2 = mode == 1 ? 1 : 0;
    // Dirty lines would be lost with the power, so they are written out before the monitor call.
    clean_data_caches();
    uint32_t regs[6] = {kPsciCpuSuspend, arg ? kPowerStateDeep : kPowerStateRetainL2,
                        kResetRoutine, 0, 0, 0};
    // The result is not looked at; the warm path below runs whatever the monitor answers.
    sim_cpu_smc(regs);
    // The core comes back through the reset routine, which takes the warm
    // path and returns here.
    kernel_reset();
    return 0;
}

void zvrt_idle_wait(void) {
    // The flag is 1 at load, so this local wait is taken only once it has been cleared.
    if (!g_boot.secure_collapse_notify) {
        sim_cpu_barrier(SIM_BARRIER_DSB);
        sim_cpu_wait_for_interrupt();
        return;
    }
    // The secure world idles the core for us.
    if (secure_calls_available()) {
        g_boot.secure_calls->idle_notify(g_boot.collapse_retains_l2 ? 0 : 1);
        return;
    }
    kernel_smc_call_legacy(kLegacyIdleNotify, kLegacyMagic, g_boot.collapse_retains_l2 ? 0 : 1);
}

void stack_chk_fail(void) { ERR_FATAL_AT(kInitFile, kLineStackCheck, 0, 0, 0); }

void stack_chk_fail_thunk(void) { stack_chk_fail(); }

// The registers are reloaded from record before each try, since the call overwrites them; record
// itself changes only after the last one. Final registers {0, 7, 8, 9} answer 0 and leave 7, 8, 9
// in record[0..2], with record[3..5] untouched.
uint32_t kernel_smc_call(uint32_t record[6]) {
    uint32_t regs[6];
    do {
        std::memcpy(regs, record, sizeof regs);
        sim_cpu_smc(regs);
    } while (regs[0] == 1);
    record[0] = regs[1];
    record[1] = regs[2];
    record[2] = regs[3];
    return regs[0];
}

// Makes a single attempt; register_warm_entry does its own repeating.
uint32_t kernel_smc_call_legacy(uint32_t r0, uint32_t r1, uint32_t r2) {
    uint32_t regs[6] = {r0, r1, r2, 0, 0, 0};
    sim_cpu_smc(regs);
    return regs[0];
}

int32_t zvrt_heap_region_init(void) {
    zvrt_mem_pool pool = nullptr;
    if (zvrt_mem_pool_attach("DEFAULT_PHYSPOOL", &pool) != ZVRT_EOK) return ZVRT_EFAILED;
    const uint32_t start = zvrt_mem_image_end_get();
    // Also keeps the subtraction below from wrapping or giving an empty region.
    if (start == 0 || start >= ZVRT_MEM_DEFAULT_POOL_BASE) return ZVRT_EFAILED;
    zvrt_mem_region_attr attr;
    zvrt_mem_region_attr_init(&attr);
    attr.kind = ZVRT_MEM_REGION_KIND_PHYS;
    attr.perm = ZVRT_PERM_READ | ZVRT_PERM_WRITE;
    attr.physaddr = start;
    const uint32_t size = ZVRT_MEM_DEFAULT_POOL_BASE - start;
    if (zvrt_mem_region_create(&g_boot.heap_region, size, pool, &attr) != ZVRT_EOK) return ZVRT_EFAILED;
    // Only the physical address was chosen above; the virtual one is read back from the created
    // region.
    zvrt_mem_region_attr_get(g_boot.heap_region, &attr);
    g_boot.heap_start = attr.virtaddr;
    g_boot.heap_size = size;
    // The heap lies below this code: it gets its area from here rather than
    // asking for it.
    sys_heap_region_set(g_boot.heap_start, g_boot.heap_start + g_boot.heap_size);
    return ZVRT_EOK;
}

// The end is exclusive. Until zvrt_heap_region_init has succeeded once, both bounds are 0.
int32_t zvrt_heap_bounds_get(uint32_t bounds[2]) {
    if (!bounds) return ZVRT_ENOTFOUND_MEM;
    bounds[0] = g_boot.heap_start;
    bounds[1] = g_boot.heap_start + g_boot.heap_size;
    return ZVRT_EOK;
}

void err_save_cpu_context(void) {}

}  // extern "C"
