// The system heap: one binned heap over the default heap region of the
// memory map, created by the first allocation, with a debug table that
// records the caller of every live block.
#include <cstring>

#include "err.h"
#include "hw_io.h"
#include "memheap.h"
#include "memheap_internal.h"
#include "sim_cpu.h"
#include "zv_rtos.h"

namespace memheap_impl {

namespace {

// The name the crash tools know the system heap's fatal errors by.
constexpr char kFile[] = "memheap_sys";

// Area of the system heap: the default heap region that the kernel creates
// while it starts.
struct Area {
    uint8_t *base;
    uint32_t size;
};

// FOR TEST AND BENCHMARK PROGRAMS THAT BOOT NO KERNEL: without the kernel's
// region the heap takes the same place the memory map gives it (from the
// rounded image end to the default pool's fixed part), in the simulated DDR
// when the program built the chip and in ordinary memory otherwise. The
// image always has the kernel's region.
constexpr uint32_t kNoKernelBase = 0x81900000u;
constexpr uint32_t kNoKernelEnd = 0x81A82000u;
alignas(64) uint8_t g_no_chip_area[kNoKernelEnd - kNoKernelBase];

Area no_kernel_area() {
    void *va = sim_phys_to_virt(kNoKernelBase);
    return {va ? static_cast<uint8_t *>(va) : g_no_chip_area, kNoKernelEnd - kNoKernelBase};
}

Area heap_area(uint32_t lo, uint32_t hi) {
    if (hi <= lo) return no_kernel_area();
    // The kernel maps its own regions where their memory is.
    void *va = sim_phys_to_virt(lo);
    if (va == nullptr) ERR_FATAL_IN(kFile, lo, hi, 0);
    return {static_cast<uint8_t *>(va), hi - lo};
}

// Keeps the state of the heap at its first two failures for the dump.
void sys_failed(memheap *heap, size_t size) {
    SysHeap &s = g.sys;
    if (s.failures < kSnapshots) {
        Snapshot &snap = s.snapshots[s.failures];
        snap.heap = heap;
        snap.size = uint32_t(size);
        sys_lock(heap);
        totals(heap, &snap.totals, snap.largest, kSnapshotBlocks);
        sys_unlock(heap);
    }
    ++s.failures;
}

void sys_create(const Area &area) {
    SysHeap &s = g.sys;
    std::memset(&s, 0, sizeof s);
    std::memset(area.base, 0, area.size);
    if (tx_mutex_create(&s.lock, "sys_heap", TX_INHERIT) != TX_SUCCESS) ERR_FATAL_IN(kFile, 0, 0, 0);
    for (uint32_t i = 0; i < kDebugEntries; ++i) s.free_index[i] = uint16_t(i);
    memheap &h = s.heap;
    uint8_t random[8];
    secure_random(random, sizeof random);
    take_slot(&h, random);
    h.lock = sys_lock;
    h.unlock = sys_unlock;
    h.lock_object = &s.lock;
    setup(&h, area.base, area.size, 0, true, sys_failed);
    s.area = area.base;
}

// The heap lives as long as the memory under it. A test program that
// rebuilds the chip gets fresh memory, and with it a fresh heap.
bool sys_current(const SysHeap &s, const Area &area) {
    return s.ready && s.area == area.base && s.heap.first_block->size != 0;
}

// The heap is current without a look at the memory map while neither the
// memory regions nor the kernel's region changed since it was last found:
// 'key' is the memory map's version and the region's generation.
uint64_t sys_key() {
    return uint64_t(sim_memory_map_version()) << 32 |
           __atomic_load_n(&g.sys_region_gen, __ATOMIC_ACQUIRE);
}

// Finds (or makes) the heap where the memory map now puts it.
[[gnu::noinline]] memheap *sys_find(uint64_t key) {
    SysHeap &s = g.sys;
    const Area area = heap_area(__atomic_load_n(&g.sys_region[0], __ATOMIC_ACQUIRE),
                                __atomic_load_n(&g.sys_region[1], __ATOMIC_ACQUIRE));
    if (!sys_current(s, area)) {
        // One CPU: with interrupts masked nothing else runs during the set-up.
        const uint32_t saved = tx_interrupt_control(TX_INT_DISABLE);
        if (!sys_current(s, area)) {
            if (s.ready) {
                g.slots[s.heap.slot] = 0;
                --g.heap_count;
            }
            sys_create(area);
            s.ready = 1;
        }
        tx_interrupt_control(saved);
    }
    __atomic_store_n(&g.sys_seen, key, __ATOMIC_RELEASE);
    return &s.heap;
}

[[gnu::always_inline]] inline memheap *sys() {
    const uint64_t key = sys_key();
    SysHeap &s = g.sys;
    if (__builtin_expect(__atomic_load_n(&g.sys_seen, __ATOMIC_ACQUIRE) == key && s.ready &&
                             s.heap.first_block->size != 0,
                         1))
        return &s.heap;
    return sys_find(key);
}

}  // namespace

void sys_lock(memheap *) {
    if (tx_thread_system_state() == TX_INITIALIZE_IN_PROGRESS) return;
    if (tx_mutex_get(&g.sys.lock, TX_WAIT_FOREVER) != TX_SUCCESS) ERR_FATAL_IN(kFile, 0, 0, 0);
}

void sys_unlock(memheap *) {
    if (tx_thread_system_state() == TX_INITIALIZE_IN_PROGRESS) return;
    if (tx_mutex_put(&g.sys.lock) != TX_SUCCESS) ERR_FATAL_IN(kFile, 0, 0, 0);
}

// The secure world's random-number call, made fast so that it serves
// before threads exist and with interrupts off: r0 the call id, r1 the
// parameter-info word (two arguments), r2 the buffer's physical address,
// r3 the length. The buffer is the heap's word in the image's data (the
// start-up code keeps the legacy command buffer in the 64 bytes before it),
// used with interrupts off so that two heaps never share it. A failing call
// is fatal.
void secure_random(uint8_t *out, size_t len) {
    constexpr uint32_t kRandomCall = 0x82000A01u;   // 0x02000A01, fast
    constexpr uint32_t kParamInfo = 0x22u;          // two arguments
    constexpr uint32_t kScratch = 0x8160B040u;      // image data + 64
    constexpr size_t kScratchSize = 64;
    // FOR TEST AND FUZZ PROGRAMS THAT BUILD NO CHIP: without the chip there
    // is no secure world, and the host's source it draws from stands in.
    // The image always has the chip.
    if (sim_phys_to_virt(kScratch) == nullptr) {
        if (sim_cpu_random(out, uint32_t(len)) != 0) ERR_FATAL_IN(kFile, 0, 0, 0);
        return;
    }
    while (len > 0) {
        const size_t n = len < kScratchSize ? len : kScratchSize;
        const uint32_t saved = tx_interrupt_control(TX_INT_DISABLE);
        auto *scratch = static_cast<uint8_t *>(sim_phys_to_virt(kScratch));
        if (scratch == nullptr) ERR_FATAL_IN(kFile, 0, 0, 0);
        sim_cpu_maintain(SIM_MAINT_DCCIMVAC, kScratch);
        uint32_t regs[6] = {kRandomCall, kParamInfo, kScratch, uint32_t(n), 0, 0};
        sim_cpu_smc(regs);
        sim_cpu_maintain(SIM_MAINT_DCIMVAC, kScratch);
        const uint32_t status = regs[0];
        if (status == 0) std::memcpy(out, scratch, n);
        std::memset(scratch, 0, n);
        tx_interrupt_control(saved);
        if (status != 0) ERR_FATAL_IN(kFile, status, 0, 0);
        out += n;
        len -= n;
    }
}

void sys_debug_update(mem_block_header *h, uint32_t size, void *caller) {
    SysHeap &s = g.sys;
    const uint32_t index = h->link;
    if (index < kDebugEntries && s.debug[index].block == h) {
        s.debug[index].size = size;
        s.debug[index].caller = caller;
    }
}

void *sys_debug_caller(const mem_block_header *h) {
    const uint32_t index = h->link;
    if (index < kDebugEntries && g.sys.debug[index].block == h) return g.sys.debug[index].caller;
    return nullptr;
}

}  // namespace memheap_impl

using namespace memheap_impl;

extern "C" {

memheap *sys_memheap(void) { return sys(); }

void sys_heap_region_set(uint32_t start, uint32_t end) {
    __atomic_store_n(&g.sys_region[0], start, __ATOMIC_RELEASE);
    __atomic_store_n(&g.sys_region[1], end, __ATOMIC_RELEASE);
    __atomic_add_fetch(&g.sys_region_gen, 1, __ATOMIC_RELEASE);
}

void *sys_malloc(size_t size) { return alloc(sys(), size, __builtin_return_address(0)); }

void *sys_malloc_with_caller(size_t size, void *caller) { return alloc(sys(), size, caller); }

void *sys_calloc(size_t count, size_t size) {
    const unsigned __int128 product = (unsigned __int128)count * size;
    if (product > 0xFFFFFFFFu) return nullptr;
    void *p = alloc(sys(), size_t(product), __builtin_return_address(0));
    if (p) std::memset(p, 0, size_t(product));
    return p;
}

void *sys_realloc(void *ptr, size_t size) {
    return resize(sys(), ptr, size, __builtin_return_address(0));
}

void sys_free(void *ptr) { release(sys(), ptr, __builtin_return_address(0)); }

}  // extern "C"
