// TCSR models: the hardware mutexes shared by every processor of the chip,
// the shared-memory target-information register and read-only
// identification registers.
#pragma once

#include "sim_hw_model.h"

#include <stdint.h>

// A bank of hardware mutexes over lock words that may be shared with another
// process; every change is one atomic operation on the word.
class TcsrMutexes : public SimDevice {
public:
    TcsrMutexes(uint32_t count, uint32_t stride) : count_(count), stride_(stride) {}
    // words: count lock words (shared memory); null detaches.
    void attach(volatile uint32_t *words) { words_ = words; }
    volatile uint32_t *words() const { return words_; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    // Only the low byte (the owner's value) is the register; a narrow write
    // that misses it changes nothing.
    void write_lanes(uint32_t offset, uint32_t value, uint32_t lanes) override {
        if (lanes & 0xFFu) write32(offset, value & 0xFFu);
    }

private:
    volatile uint32_t *word(uint32_t offset) const;
    uint32_t count_, stride_;
    volatile uint32_t *words_ = nullptr;
};

// Registers that only hold values set by the chip (writes are ignored).
class FixedRegisters : public SimDevice {
public:
    explicit FixedRegisters(uint32_t w0 = 0, uint32_t w1 = 0) : w_{w0, w1} {}
    void set(uint32_t w0, uint32_t w1 = 0) {
        w_[0] = w0;
        w_[1] = w1;
    }
    uint32_t read32(uint32_t offset) override { return offset / 4 < 2 ? w_[offset / 4] : 0; }
    void write32(uint32_t, uint32_t) override {}

private:
    uint32_t w_[2];
};
