// Pin block model: per-pin configuration, levels and interrupt detection,
// the summary line and the direct-connect lines (layout in sim_tlmm.h).
#pragma once

#include "sim_hw_model.h"
#include "sim_tlmm.h"

#include <stdint.h>

#include <array>
#include <mutex>

class Tlmm {
public:
    Tlmm();
    void reset();
    // The pins' registers at SIM_TLMM_BASE and the direct-connect registers.
    SimDevice &pins() { return pins_; }
    SimDevice &dir_conn() { return dir_conn_; }

    int set_input(uint32_t pin, int level);
    int wire(uint32_t from, uint32_t to);
    int get(uint32_t pin, sim_tlmm_pin *out);
    size_t take_writes(sim_tlmm_write *out, size_t max);

private:
    struct Pin {
        uint32_t cfg = SIM_TLMM_CFG_RESET;
        uint32_t out = 0;
        uint32_t icfg = 0;
        uint32_t status = 0;
        int driven = SIM_TLMM_FLOATING;
        bool level = false;
        bool configured = false;
    };
    struct Pins : SimDevice {
        Tlmm *tlmm;
        uint32_t read32(uint32_t offset) override { return tlmm->pin_read(offset); }
        void write32(uint32_t offset, uint32_t value) override { tlmm->pin_write(offset, value); }
    };
    struct DirConn : SimDevice {
        Tlmm *tlmm;
        uint32_t read32(uint32_t offset) override;
        void write32(uint32_t offset, uint32_t value) override;
    };
    static constexpr size_t kJournal = 64;

    uint32_t pin_read(uint32_t offset);
    void pin_write(uint32_t offset, uint32_t value);
    // With mu_ held: the pin's level after a change of what drives it;
    // detects edges and levels and updates the lines.
    void settle(uint32_t n);
    void detect_level(Pin &p);
    // With mu_ held: a wired pin's level to the pin at the wire's end.
    void follow_wire(uint32_t n);
    void update_lines();

    std::mutex mu_;
    Pins pins_;
    DirConn dir_conn_;
    std::array<Pin, SIM_TLMM_PINS> pin_;
    std::array<uint32_t, SIM_TLMM_DIR_CONN_LINES> dc_{};
    bool summary_high_ = false;
    // The board's wire: from -> to, or none (from out of range).
    uint32_t wire_from_ = SIM_TLMM_PINS, wire_to_ = SIM_TLMM_PINS;
    std::array<bool, SIM_TLMM_DIR_CONN_LINES> dc_high_{};
    std::array<sim_tlmm_write, kJournal> journal_{};
    size_t journal_next_ = 0, journal_count_ = 0;
};
