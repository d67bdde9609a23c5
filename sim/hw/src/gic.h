// Interrupt controller model: a GIC version 2 distributor and CPU interface
// for one processor. Drives the CPU's interrupt input.
#pragma once

#include "sim_chip.h"
#include "sim_hw_model.h"

#include <stdint.h>

#include <mutex>

class Gic {
public:
    Gic();
    void reset();
    void set_level(uint32_t line, bool high);
    // A rise and a fall as one step: an edge-configured line always latches,
    // even while another source's pulse of it holds the level high (two
    // separate writes would find it high already and lose this edge).
    void pulse(uint32_t line);
    // How often the processor acknowledged the line since the last reset.
    uint32_t taken(uint32_t line);
    // Held: the line no longer reaches the processor's input (it stays
    // pending and is delivered once released); a line pending already when
    // held still does. For the timers of a processor whose sleep the power
    // processor holds.
    void hold(uint32_t line, bool held);

    SimDevice &distributor() { return dist_; }
    SimDevice &cpu_interface() { return cpu_; }

private:
    static constexpr uint32_t kWords = SIM_GIC_LINES / 32;

    struct Dist : SimDevice {
        Gic *gic;
        uint32_t read32(uint32_t offset) override { return gic->dist_read(offset); }
        void write32(uint32_t offset, uint32_t value) override { gic->dist_write(offset, value); }
        void write_lanes(uint32_t offset, uint32_t value, uint32_t lanes) override;
    };
    struct Cpu : SimDevice {
        Gic *gic;
        uint32_t read32(uint32_t offset) override { return gic->cpu_read(offset); }
        void write32(uint32_t offset, uint32_t value) override { gic->cpu_write(offset, value); }
    };

    uint32_t dist_read(uint32_t offset);
    void dist_write(uint32_t offset, uint32_t value);
    uint32_t cpu_read(uint32_t offset);
    void cpu_write(uint32_t offset, uint32_t value);

    static bool bit(const uint32_t *a, uint32_t id) { return (a[id / 32] >> (id % 32)) & 1u; }
    static void put(uint32_t *a, uint32_t id, bool v) {
        if (v) a[id / 32] |= 1u << (id % 32);
        else a[id / 32] &= ~(1u << (id % 32));
    }
    bool edge(uint32_t id) const { return bit(edge_, id); }
    uint32_t pending_word(uint32_t n) const { return latched_[n] | (level_[n] & ~edge_[n]); }
    bool pending(uint32_t id) const { return bit(latched_, id) || (!edge(id) && bit(level_, id)); }
    bool forwarded(uint32_t id) const;
    uint32_t running_priority() const;
    // Highest-priority pending, enabled, forwarded, inactive id; masked also
    // by the priority mask and the running priority. GIC_SPURIOUS_ID if none.
    uint32_t highest(bool masked, bool skip_held = false) const;
    void update();  // recomputes the CPU's input; called with mu_ held

    std::mutex mu_;
    Dist dist_;
    Cpu cpu_;
    uint32_t dctlr_ = 0, cctlr_ = 0, pmr_ = 0, bpr_ = 0;
    uint32_t group_[kWords] = {}, enabled_[kWords] = {}, latched_[kWords] = {};
    uint32_t active_[kWords] = {}, level_[kWords] = {}, edge_[kWords] = {}, held_[kWords] = {};
    uint32_t taken_[SIM_GIC_LINES] = {};
    uint8_t priority_[SIM_GIC_LINES] = {}, target_[SIM_GIC_LINES] = {};
    bool output_ = false;
};
