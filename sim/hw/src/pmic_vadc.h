// The PMIC's voltage ADC (peripheral 0x31 of slave 0): a conversion
// requested through its registers reads the analog value on the chosen
// input and hands back a 15-bit code (sim_pmic.h lays the registers out).
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>

class PmicVadc {
public:
    // The board's inputs at rest.
    PmicVadc();
    // Registers back to zero, no conversion pending; the inputs stay.
    void reset();
    // The registers it answers (window word index: slave << 16 | address).
    static bool owns(uint32_t reg);
    uint32_t read(uint32_t reg);
    void write(uint32_t reg, uint8_t value);
    // The analog value on an input: microvolts at the pin, or the ohms of a
    // resistor to ground against the input's pull-up.
    void set_microvolts(uint8_t channel, int64_t uv);
    void set_ohms(uint8_t channel, int64_t ohms);
    // The battery behind the 1/3 divider of the supply inputs.
    void set_battery_mv(uint32_t mv);
    void set_fault(int fault);
    // The code a conversion of the input gives now.
    uint32_t code(uint8_t channel);

private:
    struct Input {
        bool ohms = false;
        int64_t value = 0;
    };
    uint32_t code_locked(uint8_t channel);
    std::mutex mu_;
    std::map<uint8_t, Input> inputs_;
    uint8_t regs_[0x60] = {};
    uint64_t ready_at_ = 0;   // chip counter; 0: no conversion requested
    bool done_ = false;
    int fault_ = 0;
};
