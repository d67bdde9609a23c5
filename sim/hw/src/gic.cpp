/*
 * Models an interrupt controller for one processor. Line changes and register writes alter bit
 * arrays with one bit per interrupt id, and update() then decides whether the processor's input
 * must be high. The processor reads the acknowledge register to take the best pending id, which
 * becomes active, and writes the end register to finish it. One mutex guards all this state, and
 * code that can change the outcome calls update() before letting it go.
 */
#include "gic.h"

#include "sim_kernel.h"

#include <stdio.h>
#include <string.h>

namespace {
constexpr uint32_t kSgiCount = 16;
constexpr uint32_t kPrivateCount = 32;   // SGIs and PPIs: always this processor's
constexpr uint32_t kSgiEdgeBits = 0x0000FFFFu;  // ids 0..15
}  // namespace

// The two register views reach the state through these back pointers, so they are set before
// anything can be accessed.
Gic::Gic() {
    dist_.gic = this;
    cpu_.gic = this;
    reset();
}

void Gic::reset() {
    std::lock_guard<std::mutex> g(mu_);
    dctlr_ = cctlr_ = pmr_ = bpr_ = 0;
    memset(group_, 0, sizeof group_);
    memset(enabled_, 0, sizeof enabled_);
    memset(latched_, 0, sizeof latched_);
    memset(active_, 0, sizeof active_);
    // Input levels are forgotten too, so a source still holding its line high must raise it again
    // to be seen.
    memset(level_, 0, sizeof level_);
    memset(edge_, 0, sizeof edge_);
    memset(held_, 0, sizeof held_);
    memset(taken_, 0, sizeof taken_);
    edge_[0] = kSgiEdgeBits;  // software-generated interrupts are edges
    memset(priority_, 0, sizeof priority_);
    memset(target_, 0, sizeof target_);
    // Private interrupts target this processor from the start, and dist_write() refuses to change
    // that.
    for (uint32_t id = 0; id < kPrivateCount; ++id) target_[id] = 1;
    // With both control registers at 0 nothing is forwarded, so this drops the processor's input
    // if it was high.
    update();
}

uint32_t Gic::taken(uint32_t line) {
    std::lock_guard<std::mutex> g(mu_);
    return line < SIM_GIC_LINES ? taken_[line] : 0;
}

void Gic::hold(uint32_t line, bool held) {
    if (line >= SIM_GIC_LINES) return;
    std::lock_guard<std::mutex> g(mu_);
    // A line already pending is not marked as held, so it is still delivered. With held false the
    // bit is cleared in either case.
    put(held_, line, held && !pending(line));
    update();
}

void Gic::set_level(uint32_t line, bool high) {
    if (line >= SIM_GIC_LINES) {
        fprintf(stderr, "interrupt controller: no line %u\n", line);
        return;
    }
    std::lock_guard<std::mutex> g(mu_);
    bool was = bit(level_, line);
    // Repeating the same level is no edge and must not latch a second interrupt.
    if (was == high) return;
    put(level_, line, high);
    // An edge line remembers the rise after the level falls again; a level line needs no latch, as
    // pending_word() reads its level directly.
    if (high && edge(line)) put(latched_, line, true);
    update();
}

void Gic::pulse(uint32_t line) {
    if (line >= SIM_GIC_LINES) {
        fprintf(stderr, "interrupt controller: no line %u\n", line);
        return;
    }
    {
        // The lock ends with this block because set_level() below takes the same mutex, which is
        // not recursive.
        std::lock_guard<std::mutex> g(mu_);
        if (edge(line)) {
            put(latched_, line, true);
            update();
            return;
        }
    }
    // A level-sensitive line sees the pulse only if it is taken meanwhile.
    set_level(line, true);
    set_level(line, false);
}

bool Gic::forwarded(uint32_t id) const {
    // The group is also the number of the enable bit: an id in group 1 needs bit 1 set in both
    // control registers. Bit 0 of the target is this processor.
    uint32_t grp = bit(group_, id);
    return bit(enabled_, id) && ((dctlr_ >> grp) & 1u) && ((cctlr_ >> grp) & 1u) &&
           (target_[id] & 1u);
}

uint32_t Gic::running_priority() const {
    // Smaller numbers are more urgent, so 0xFF stands for nothing active.
    uint32_t best = 0xFF;
    for (uint32_t n = 0; n < kWords; ++n) {
        // Each round clears the lowest set bit: 0b1100 visits bits 2 and 3. The loop test also
        // keeps zero away from __builtin_ctz, which is undefined for it.
        for (uint32_t w = active_[n]; w != 0; w &= w - 1) {
            uint32_t id = n * 32 + uint32_t(__builtin_ctz(w));
            if (priority_[id] < best) best = priority_[id];
        }
    }
    return best;
}

uint32_t Gic::highest(bool masked, bool skip_held) const {
    // One above the largest 8-bit priority, so an unmasked search excludes no id.
    uint32_t limit = 0x100;
    if (masked) {
        uint32_t rp = running_priority();
        // An id must be strictly more urgent than both. With a mask of 0xA0 and an active
        // interrupt at 0x80 the limit is 0x80: 0x40 preempts, another 0x80 waits. A mask of 0
        // blocks everything.
        limit = pmr_ < rp ? pmr_ : rp;
    }
    uint32_t best_id = GIC_SPURIOUS_ID, best_prio = 0x100;
    for (uint32_t n = 0; n < kWords; ++n) {
        // Active ids are left out, so a level line that stays high is not signalled again until
        // its end is written.
        for (uint32_t w = pending_word(n) & enabled_[n] & ~active_[n] & (skip_held ? ~held_[n] : ~0u); w != 0;
             w &= w - 1) {
            uint32_t id = n * 32 + uint32_t(__builtin_ctz(w));
            if (!forwarded(id)) continue;
            uint32_t p = priority_[id];
            if (masked && p >= limit) continue;
            // Ids are visited in rising order, so on equal priority the lowest id wins.
            if (p < best_prio) {
                best_prio = p;
                best_id = id;
            }
        }
    }
    return best_id;
}

void Gic::update() {
    // Only this search skips held lines; the acknowledge and highest-pending registers can still
    // return one.
    bool out = highest(true, true) != GIC_SPURIOUS_ID;
    // Asserting again is harmless and recovers a CPU that dropped the line
    // (no interrupt entry installed yet). Called under mu_ so that changes
    // from several threads reach the CPU in order.
    if (out == output_ && !out) return;
    output_ = out;
    sim_cpu_set_irq_line(out ? 1 : 0);
}

uint32_t Gic::dist_read(uint32_t off) {
    std::lock_guard<std::mutex> g(mu_);
    // The register banks can be longer than the ids modelled here; words past kWords read as 0.
    auto array = [&](uint32_t base, const uint32_t *a, auto fn) -> uint32_t {
        uint32_t n = (off - base) / 4;
        return n < kWords ? fn(a, n) : 0u;
    };
    auto word = [](const uint32_t *a, uint32_t n) { return a[n]; };
    if (off == GICD_CTLR) return dctlr_;
    // The field holds the number of 32-id words minus one; a driver gets the line count as 32 *
    // (value + 1).
    if (off == GICD_TYPER) return kWords - 1;
    if (off >= GICD_IGROUPR && off < GICD_ISENABLER) return array(GICD_IGROUPR, group_, word);
    // The set and clear banks are two views of one array and read back the same.
    if (off >= GICD_ISENABLER && off < GICD_ISPENDR)
        return array(off < GICD_ICENABLER ? GICD_ISENABLER : GICD_ICENABLER, enabled_, word);
    if (off >= GICD_ISPENDR && off < GICD_ISACTIVER) {
        // Pending is computed from latch and level, so a high level line shows here though nothing
        // was latched.
        uint32_t n = (off - (off < GICD_ICPENDR ? GICD_ISPENDR : GICD_ICPENDR)) / 4;
        return n < kWords ? pending_word(n) : 0u;
    }
    if (off >= GICD_ISACTIVER && off < GICD_IPRIORITYR)
        return array(off < GICD_ICACTIVER ? GICD_ISACTIVER : GICD_ICACTIVER, active_, word);
    if (off >= GICD_IPRIORITYR && off < GICD_IPRIORITYR + SIM_GIC_LINES) {
        // These registers have one byte per id, so the byte offset is itself the first id of the
        // word.
        uint32_t id = off - GICD_IPRIORITYR;
        return uint32_t(priority_[id]) | uint32_t(priority_[id + 1]) << 8 |
               uint32_t(priority_[id + 2]) << 16 | uint32_t(priority_[id + 3]) << 24;
    }
    if (off >= GICD_ITARGETSR && off < GICD_ITARGETSR + SIM_GIC_LINES) {
        uint32_t id = off - GICD_ITARGETSR;
        return uint32_t(target_[id]) | uint32_t(target_[id + 1]) << 8 |
               uint32_t(target_[id + 2]) << 16 | uint32_t(target_[id + 3]) << 24;
    }
    if (off >= GICD_ICFGR && off < GICD_ICFGR + SIM_GIC_LINES / 4) {
        uint32_t first = (off - GICD_ICFGR) * 4;  // 16 ids a word
        uint32_t v = 0;
        // Each id has two bits and the upper one means edge: id 17 is bit 3 of the second word.
        for (uint32_t k = 0; k < 16; ++k)
            if (edge(first + k)) v |= 2u << (2 * k);
        return v;
    }
    return 0;  // reserved and write-only registers read as zero
}

void Gic::dist_write(uint32_t off, uint32_t v) {
    std::lock_guard<std::mutex> g(mu_);
    // Writes past the modelled ids are dropped, matching the zeros they read as.
    auto each = [&](uint32_t base, auto fn) {
        uint32_t n = (off - base) / 4;
        if (n < kWords) fn(n);
    };
    if (off == GICD_CTLR) {
        dctlr_ = v & 3u;
    } else if (off >= GICD_IGROUPR && off < GICD_ISENABLER) {
        each(GICD_IGROUPR, [&](uint32_t n) { group_[n] = v; });
    } else if (off >= GICD_ISENABLER && off < GICD_ICENABLER) {
        each(GICD_ISENABLER, [&](uint32_t n) { enabled_[n] |= v; });
    } else if (off >= GICD_ICENABLER && off < GICD_ISPENDR) {
        each(GICD_ICENABLER, [&](uint32_t n) { enabled_[n] &= ~v; });
    } else if (off >= GICD_ISPENDR && off < GICD_ICPENDR) {
        // This latches level lines as well, so one set pending by software stays so until it is
        // acknowledged or cleared, whatever its input does.
        each(GICD_ISPENDR, [&](uint32_t n) { latched_[n] |= v; });
    } else if (off >= GICD_ICPENDR && off < GICD_ISACTIVER) {
        // A level line still high stays pending: only the latch is cleared.
        each(GICD_ICPENDR, [&](uint32_t n) { latched_[n] &= ~v; });
    } else if (off >= GICD_ISACTIVER && off < GICD_ICACTIVER) {
        each(GICD_ISACTIVER, [&](uint32_t n) { active_[n] |= v; });
    } else if (off >= GICD_ICACTIVER && off < GICD_IPRIORITYR) {
        each(GICD_ICACTIVER, [&](uint32_t n) { active_[n] &= ~v; });
    } else if (off >= GICD_IPRIORITYR && off < GICD_IPRIORITYR + SIM_GIC_LINES) {
        uint32_t id = off - GICD_IPRIORITYR;
        for (uint32_t k = 0; k < 4; ++k) priority_[id + k] = uint8_t(v >> (8 * k));
    } else if (off >= GICD_ITARGETSR && off < GICD_ITARGETSR + SIM_GIC_LINES) {
        // The bytes of private ids are skipped; their target stays as reset() set it.
        uint32_t id = off - GICD_ITARGETSR;
        for (uint32_t k = 0; k < 4; ++k)
            if (id + k >= kPrivateCount) target_[id + k] = uint8_t(v >> (8 * k));
    } else if (off >= GICD_ICFGR && off < GICD_ICFGR + SIM_GIC_LINES / 4) {
        // Software-generated interrupts stay edge-triggered whatever is written. For the others
        // only the upper bit of each pair counts.
        uint32_t first = (off - GICD_ICFGR) * 4;
        for (uint32_t k = 0; k < 16; ++k)
            if (first + k >= kSgiCount) put(edge_, first + k, (v >> (2 * k + 1)) & 1u);
    } else if (off == GICD_SGIR) {
        // For example 0x00010003 has filter 0, target list 1 and id 3, so interrupt 3 is latched.
        uint32_t filter = (v >> 24) & 3u, targets = (v >> 16) & 0xFFu, id = v & 0xFu;
        // One processor: only "this one" and a list naming it reach anyone.
        if (filter == 2 || (filter == 0 && (targets & 1u))) put(latched_, id, true);
    }
    // Enables, priorities, targets and pending bits all affect the outcome, so one recomputation
    // here serves every register.
    update();
}

void Gic::Dist::write_lanes(uint32_t off, uint32_t value, uint32_t lanes) {
    // Set/clear bit arrays act only on written ones: the other lanes must
    // not be rewritten with what reads back.
    if (off >= GICD_ISENABLER && off < GICD_IPRIORITYR) {
        // Lanes not written become zeros, which these registers ignore. Merging with the read
        // value would, on a clear bank, clear every bit that happened to be set in the other
        // bytes.
        gic->dist_write(off, value & lanes);
        return;
    }
    SimDevice::write_lanes(off, value, lanes);
}

uint32_t Gic::cpu_read(uint32_t off) {
    std::lock_guard<std::mutex> g(mu_);
    switch (off) {
    case GICC_CTLR: return cctlr_;
    case GICC_PMR: return pmr_;
    case GICC_BPR: return bpr_;
    case GICC_RPR: return running_priority();
    // Ignores the priority mask and the running priority, so it can name an id that an acknowledge
    // would not return.
    case GICC_HPPIR: return highest(false);
    case GICC_IAR: {
        // This read has side effects: the id loses its latch and becomes active, which raises the
        // running priority for later searches.
        uint32_t id = highest(true);
        if (id != GIC_SPURIOUS_ID) {
            put(latched_, id, false);
            put(active_, id, true);
            if (id < SIM_GIC_LINES) ++taken_[id];
            // The input drops here unless something more urgent than the id just taken is waiting.
            update();
        }
        return id;  // the source processor of an SGI is 0: bits 12..10 stay 0
    }
    default: return 0;
    }
}

void Gic::cpu_write(uint32_t off, uint32_t v) {
    std::lock_guard<std::mutex> g(mu_);
    switch (off) {
    case GICC_CTLR: cctlr_ = v & 3u; break;
    case GICC_PMR: pmr_ = v & 0xFFu; break;
    case GICC_BPR: bpr_ = v & 7u; break;
    case GICC_EOIR: {
        uint32_t id = v & 0x3FFu;
        // An id outside the modelled lines ends nothing, which also keeps the bit access within
        // the array.
        if (id < SIM_GIC_LINES) put(active_, id, false);
        break;
    }
    default: break;
    }
    // Ending an interrupt or relaxing the mask can uncover a waiting one, such as a level line
    // still high, so the input is raised again from here.
    update();
}
