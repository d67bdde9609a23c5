// The PMIC arbiter ("PMIC_ARB"): channels mapped to the PMICs'
// peripherals, each with a command, status and data per side (write, read)
// and per execution environment, channel ownership, and the peripherals'
// interrupts gathered per owner on one line.
#pragma once

#include <stdint.h>

#include <array>
#include <mutex>

#include "sim_hw_model.h"

class Pmic;

class PmicArbiter : public SimDevice {
public:
    static constexpr uint32_t kChannels = 128;
    explicit PmicArbiter(Pmic *pmic) : pmic_(pmic) {}
    void reset();
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    // A peripheral raises interrupt bits (the PMIC's side).
    void raise(uint32_t slave, uint32_t periph, uint8_t bits);
    // The channel of (slave, peripheral); -1 when none.
    int channel_of(uint32_t slave, uint32_t periph) const;
    uint64_t accesses();
    // The next command ends with these status bits (failed 2, dropped 4,
    // denied 8) besides done.
    void fail_next(uint32_t bits);

private:
    struct Side {
        uint32_t command = 0, status = 1, data[2] = {0, 0};
    };
    struct Channel {
        uint32_t slave = 0xF, periph = 0xFF, owner = 0, config = 0;
        bool mapped = false;
        Side write[8], read[8];
        uint32_t irq_enable = 0, irq_status = 0;
    };
    void command_locked(uint32_t c, uint32_t e, bool read_side, uint32_t value);
    bool line_locked() const;
    // Latches the bits; true when the line's level changed.
    bool raise_locked(uint32_t slave, uint32_t periph, uint8_t bits);
    void update_line(bool high);

    Pmic *const pmic_;
    std::mutex mu_;
    std::array<Channel, kChannels> ch_;
    bool line_ = false;
    bool line_deferred_ = false;   // a command raised the line: set it after the lock
    uint64_t accesses_ = 0;
    uint32_t fail_next_ = 0;
};
