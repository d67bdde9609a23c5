// Timer frame model: the 64-bit system counter and two compares (physical
// and virtual), each driving an interrupt line while it has fired.
#pragma once

#include "sim_hw_model.h"
#include "sim_kernel.h"

#include <stdint.h>

#include <mutex>

class TimerFrame : public SimDevice {
public:
    // A compare given this line still keeps time and reports status, but drives no interrupt.
    static constexpr uint32_t kNoLine = 0xFFFFFFFFu;
    TimerFrame(uint32_t physical_line, uint32_t virtual_line);
    void reset();
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

private:
    // The alarm's ctx points back at this struct, so a Compare must stay where the constructor
    // filled it.
    struct Compare {
        TimerFrame *frame;
        uint32_t line;
        uint64_t cval;
        uint32_t ctl;
        sim_alarm alarm;
    };
    static void fire(sim_alarm *alarm, void *ctx);
    void reprogram(Compare &c);
    void evaluate(Compare &c);
    uint32_t read_compare(const Compare &c, uint32_t reg);
    Compare *compare_at(uint32_t offset, uint32_t *reg);

    // Guards cval and ctl, and is held while the line is set so that two evaluations cannot apply
    // their levels out of order.
    std::mutex mu_;
    Compare phys_, virt_;
};

// Plain read/write registers (a block whose registers only hold values).
class RegisterFile : public SimDevice {
public:
    // The size is in bytes: 16 gives four words, zeroed by the empty parentheses. Offsets passed
    // to the accessors must lie below it.
    explicit RegisterFile(uint32_t size) : size_(size), words_(new uint32_t[size / 4]()) {}
    ~RegisterFile() override { delete[] words_; }
    void reset() {
        std::lock_guard<std::mutex> g(mu_);
        for (uint32_t i = 0; i < size_ / 4; ++i) words_[i] = 0;
    }
    // A reset clears preset values too, so they have to be put in again after it.
    void preset(uint32_t offset, uint32_t value) {
        std::lock_guard<std::mutex> g(mu_);
        words_[offset / 4] = value;
    }
    uint32_t read32(uint32_t offset) override {
        std::lock_guard<std::mutex> g(mu_);
        return words_[offset / 4];
    }
    void write32(uint32_t offset, uint32_t value) override {
        std::lock_guard<std::mutex> g(mu_);
        words_[offset / 4] = value;
    }

private:
    std::mutex mu_;
    uint32_t size_;
    uint32_t *words_;
};
