// Cache, branch-predictor and TLB maintenance.
#include "err.h"
#include "memmap_internal.h"
#include "sim_cpu.h"

namespace memmap {
namespace {

constexpr uint32_t kLine = ZVRT_MEM_CACHE_LINE;

// Cache geometry of this core.
struct CacheLevel {
    uint32_t flag;
    uint32_t level;       // 0 = level 1
    uint32_t sets;
    uint32_t ways;
    uint32_t way_shift;   // 32 - log2(ways)
};
constexpr uint32_t kLevel1 = 0x300, kLevel2 = 0xC00;
// Level 1 stands first because by_set_way walks the table in order: its dirty lines drain into
// level 2 before level 2 is written to memory. The other order would leave level 1 data behind in
// level 2.
constexpr CacheLevel kLevels[] = {
    {kLevel1, 0, 128, 4, 30},
    {kLevel2, 1, 512, 8, 29},
};

// The by-address operation on every line that holds a byte of
// [addr, addr + size).
void each_line(uint32_t op, uint32_t addr, uint32_t size) {
    // With size 0 the last-byte sum below would give addr - 1.
    if (!size) return;
    sim_cpu_maintain_lines(op, addr & ~(kLine - 1), (addr + (size - 1)) & ~(kLine - 1), kLine);
}

void by_set_way(uint32_t maint, uint32_t flags) {
    for (const CacheLevel &c : kLevels) {
        if (!(flags & c.flag)) continue;
        // The operand holds the way in its top bits, the set from bit 6 (64-byte lines) and the
        // level from bit 1: way 7, set 511 of level 2 gives 0xE0007FC2.
        for (uint32_t way = 0; way < c.ways; ++way)
            for (uint32_t set = 0; set < c.sets; ++set)
                sim_cpu_maintain(maint, way << c.way_shift | set << 6 | c.level << 1);
        // Level 1 must have finished writing back before the walk of level 2 starts.
        sim_cpu_barrier(SIM_BARRIER_DSB);
    }
}

// Invalidating a range must not drop another owner's dirty bytes that share
// its first or last line: those lines are cleaned as well.
void invalidate_range(uint32_t addr, uint32_t size) {
    // For a range ending at the top of the address space this wraps to 0; end - 1 and the
    // alignment test still come out right.
    const uint32_t end = addr + size;
    const uint32_t first = addr & ~(kLine - 1);
    const uint32_t last = (end - 1) & ~(kLine - 1);
    const bool first_partial = (addr & (kLine - 1)) != 0, last_partial = (end & (kLine - 1)) != 0;
    if (first == last) {
        sim_cpu_maintain(first_partial || last_partial ? SIM_MAINT_DCCIMVAC : SIM_MAINT_DCIMVAC, first);
        return;
    }
    sim_cpu_maintain(first_partial ? SIM_MAINT_DCCIMVAC : SIM_MAINT_DCIMVAC, first);
    // Only lines wholly inside the range are dropped without a clean. 0x100 bytes at 0x1010 clean
    // and invalidate 0x1000 and 0x1100, and just invalidate 0x1040 to 0x10C0.
    if (last - first > kLine) sim_cpu_maintain_lines(SIM_MAINT_DCIMVAC, first + kLine, last - kLine, kLine);
    sim_cpu_maintain(last_partial ? SIM_MAINT_DCCIMVAC : SIM_MAINT_DCIMVAC, last);
}

zvrt_result data_cache(uint32_t addr, uint32_t size, uint32_t op) {
    switch (op) {
    case ZVRT_CACHE_OP_CLEAN:
        each_line(SIM_MAINT_DCCMVAC, addr, size);
        break;
    case ZVRT_CACHE_OP_INVALIDATE:
        if (size) invalidate_range(addr, size);
        break;
    case ZVRT_CACHE_OP_CLEAN_INVALIDATE:
        each_line(SIM_MAINT_DCCIMVAC, addr, size);
        break;
    case ZVRT_CACHE_OP_CLEAN_ALL:
        by_set_way(SIM_MAINT_DCCSW, kLevel1 | kLevel2);
        // No further barrier is needed, since by_set_way issues one after each level.
        return ZVRT_EOK;
    case ZVRT_CACHE_OP_CLEAN_INVALIDATE_ALL:
        by_set_way(SIM_MAINT_DCCISW, kLevel1 | kLevel2);
        return ZVRT_EOK;
    case ZVRT_CACHE_OP_TLB_INVALIDATE_ALL:
        sim_cpu_maintain(SIM_MAINT_TLBIALL, 0);
        break;
    default:
        return ZVRT_EINVALID;
    }
    sim_cpu_barrier(SIM_BARRIER_DSB);
    return ZVRT_EOK;
}

zvrt_result instruction_cache(uint32_t addr, uint32_t size, uint32_t op) {
    switch (op) {
    case ZVRT_CACHE_OP_CLEAN:
    case ZVRT_CACHE_OP_INVALIDATE:
    case ZVRT_CACHE_OP_CLEAN_INVALIDATE:
        // Instruction lines are never dirty, so clean and invalidate both come down to
        // invalidation.
        each_line(SIM_MAINT_ICIMVAU, addr, size);
        sim_cpu_maintain(SIM_MAINT_BPIALL, 0);
        break;
    case ZVRT_CACHE_OP_CLEAN_ALL:
    case ZVRT_CACHE_OP_CLEAN_INVALIDATE_ALL:
        sim_cpu_maintain(SIM_MAINT_ICIALLU, 0);
        sim_cpu_maintain(SIM_MAINT_BPIALL, 0);
        break;
    case ZVRT_CACHE_OP_TLB_INVALIDATE_ALL:
        sim_cpu_maintain(SIM_MAINT_TLBIALL, 0);
        break;
    default:
        return ZVRT_EINVALID;
    }
    sim_cpu_barrier(SIM_BARRIER_DSB);
    return ZVRT_EOK;
}

}  // namespace

// Issues no barrier: completion is only assured after a later barrier_dsb.
void dcache_clean_range(uint32_t addr, uint32_t size) {
    each_line(SIM_MAINT_DCCMVAC, addr, size);
}

void tlb_invalidate_page(uint32_t virt, uint32_t asid) {
    // No address space of ours comes near this: a caller passed garbage.
    if (asid >= 16) ERR_FATAL(virt, asid, 0);
    sim_cpu_maintain(SIM_MAINT_TLBIMVA, (virt & ~0xFFFu) | asid);
}

void tlb_invalidate_asid(uint32_t asid) { sim_cpu_maintain(SIM_MAINT_TLBIASID, asid); }

void barrier_dsb() { sim_cpu_barrier(SIM_BARRIER_DSB); }

}  // namespace memmap

// The whole-cache and TLB operations ignore address and size, so only the by-range ones are
// checked for wrapping. 0xFFFFFFC0 with size 0x40 sums to exactly 4 GB and is accepted.
extern "C" zvrt_result zvrt_mem_cache_clean(uint32_t address, uint32_t size, uint32_t operation,
                                            uint32_t cache) {
    if (cache > ZVRT_CACHE_DATA || operation > ZVRT_CACHE_OP_TLB_INVALIDATE_ALL)
        return ZVRT_EINVALID;
    // A range past the top of the address space names no lines.
    if (operation <= ZVRT_CACHE_OP_CLEAN_INVALIDATE && uint64_t{address} + size > 0x100000000ull)
        return ZVRT_EINVALID;
    return cache == ZVRT_CACHE_DATA ? memmap::data_cache(address, size, operation)
                                    : memmap::instruction_cache(address, size, operation);
}
