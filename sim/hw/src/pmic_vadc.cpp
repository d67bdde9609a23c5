// The PMIC's voltage ADC.
#include "pmic_vadc.h"

#include <algorithm>

#include "sim_kernel.h"
#include "sim_pmic.h"

namespace {

constexpr uint32_t kPeriph = SIM_PMIC_VADC_BASE;   // slave 0
constexpr uint32_t kStatus = 0x08, kFirstSetup = 0x42, kEnable = 0x46, kRequest = 0x47, kCodeLow = 0x50,
                   kCodeHigh = 0x51;
constexpr uint8_t kSupply = 0x83;

// Ohms of the pull-up that forms a divider with the resistor on the input: 100000 ohms on a
// default channel reads as half of full scale.
int64_t pull_up(uint8_t channel) {
    switch (channel) {
    case 0x6C: return 400000;
    case 0x2C: return 30000;
    default: return 100000;
    }
}

// The settle time of a settle code in microseconds, plus one decimation.
uint64_t settle_us(uint8_t code) {
    uint64_t us = 50;
    if (code >= 1 && code <= 9) us = 100u * code;
    else if (code == 10) us = 1000;
    else if (code == 11) us = 2000;
    else if (code == 12) us = 4000;
    else if (code == 13) us = 6000;
    else if (code == 14) us = 8000;
    else if (code >= 15) us = 10000;
    // Code 0 waits 50 + 142 = 192 microseconds, code 5 waits 500 + 142 = 642.
    return us + 142;
}

// Rounds to the nearest for a dividend that is not negative, which the callers ensure by clamping:
// 7 / 2 gives 4.
int64_t round_div(int64_t a, int64_t b) { return (a + b / 2) / b; }

}  // namespace

PmicVadc::PmicVadc() {
    inputs_.clear();
    // At rest: a 3.7 V battery, 25 degrees everywhere (the thermistors'
    // 100 kOhm), an identification resistor of 7.5 kOhm, 5 V on the
    // external sense input behind its 39/429 divider.
    inputs_[kSupply] = {false, 3700000 / 3};
    // Two microvolts per millikelvin: 25 degrees is 298150 mK, so 596300 microvolts.
    inputs_[0x06] = {false, 2 * (25000 + 273150)};
    inputs_[0x4D] = {true, 7500};
    for (uint8_t ch : {0x4C, 0x6C, 0x2C, 0x55, 0x4E}) inputs_[ch] = {true, 100000};
    inputs_[0x0D] = {false, 5000000LL * 39 / 429};
    inputs_[0x13] = {false, 3700000LL * 39 / 429};
}

// The inputs are the board's: a reset of the chip leaves them.
void PmicVadc::reset() {
    std::lock_guard<std::mutex> g(mu_);
    std::fill(std::begin(regs_), std::end(regs_), uint8_t(0));
    ready_at_ = 0;
    done_ = false;
    fault_ = SIM_PMIC_ADC_FAULT_NONE;
}

// read() and write() index regs_ with the low byte alone, so this check must come first; the
// highest offset it lets through, 0x51, fits the array.
bool PmicVadc::owns(uint32_t reg) {
    if ((reg >> 16) != 0 || (reg & 0xFF00u) != kPeriph) return false;
    const uint32_t off = reg & 0xFFu;
    return off == kStatus || (off >= kFirstSetup && off <= kRequest) || off == kCodeLow || off == kCodeHigh;
}

uint32_t PmicVadc::read(uint32_t reg) {
    std::lock_guard<std::mutex> g(mu_);
    const uint32_t off = reg & 0xFFu;
    if (off == kStatus) {
        // No timer finishes a conversion: the first status read at or after ready_at_ does. The
        // channel and its input are therefore sampled at that read, not at the request, and the
        // code registers keep their old value until then.
        if (!done_ && ready_at_ != 0 && fault_ != SIM_PMIC_ADC_FAULT_NEVER_DONE && sim_clock_now() >= ready_at_) {
            // 0x8000 lies just above the 0x7FFF that code_locked() is limited to, so no input can
            // produce it.
            const uint32_t c = fault_ == SIM_PMIC_ADC_FAULT_BAD_CODE ? 0x8000u : code_locked(regs_[0x44]);
            regs_[kCodeLow] = uint8_t(c);
            regs_[kCodeHigh] = uint8_t(c >> 8);
            done_ = true;
        }
        return done_ ? 1u : 0u;
    }
    return regs_[off];
}

void PmicVadc::write(uint32_t reg, uint8_t value) {
    std::lock_guard<std::mutex> g(mu_);
    const uint32_t off = reg & 0xFFu;
    if (off == kStatus || off == kCodeLow || off == kCodeHigh) return;   // read-only
    regs_[off] = value;
    // Disabling drops a pending conversion and clears the done status.
    if (off == kEnable && (value & 0x80u) == 0) {
        ready_at_ = 0;
        done_ = false;
    }
    // A request starts a conversion only if the enable bit was set beforehand; a new one restarts
    // the wait of one still pending.
    if (off == kRequest && (value & 0x80u) != 0 && (regs_[kEnable] & 0x80u) != 0) {
        regs_[kRequest] = 0;   // the request bit clears itself
        done_ = false;
        // Multiplying before dividing keeps the fraction: settle code 1 is 242 microseconds, 4646
        // counts at 19.2 MHz.
        ready_at_ = sim_clock_now() + settle_us(regs_[0x45]) * SIM_COUNTS_PER_SECOND / 1000000u;
    }
}

uint32_t PmicVadc::code_locked(uint8_t channel) {
    auto it = inputs_.find(channel);
    int64_t code = 0;
    if (it != inputs_.end()) {
        const Input &in = it->second;
        if (in.ohms) {
            const int64_t r = std::max<int64_t>(in.value, 0);
            // The code is the resistor's share of the divider: 7500 ohms against 100000 gives 7500
            // / 107500 of full scale. An input that was never set reads 0.
            code = round_div(int64_t(SIM_PMIC_VADC_FULL_SCALE) * r, r + pull_up(channel));
        } else {
            code = round_div(std::max<int64_t>(in.value, 0) * SIM_PMIC_VADC_FULL_SCALE, SIM_PMIC_VADC_REFERENCE_UV);
        }
    }
    return uint32_t(std::clamp<int64_t>(code, 0, 0x7FFF));
}

uint32_t PmicVadc::code(uint8_t channel) {
    std::lock_guard<std::mutex> g(mu_);
    return code_locked(channel);
}

void PmicVadc::set_microvolts(uint8_t channel, int64_t uv) {
    std::lock_guard<std::mutex> g(mu_);
    inputs_[channel] = {false, uv};
}

void PmicVadc::set_ohms(uint8_t channel, int64_t ohms) {
    std::lock_guard<std::mutex> g(mu_);
    inputs_[channel] = {true, ohms};
}

// Both supply inputs move together: 4200 mV puts 1400000 microvolts on kSupply and 381818 on 0x13.
// Widening to 64 bits first keeps the products from overflowing.
void PmicVadc::set_battery_mv(uint32_t mv) {
    std::lock_guard<std::mutex> g(mu_);
    inputs_[kSupply] = {false, int64_t(mv) * 1000 / 3};
    inputs_[0x13] = {false, int64_t(mv) * 1000 * 39 / 429};
}

void PmicVadc::set_fault(int fault) {
    std::lock_guard<std::mutex> g(mu_);
    fault_ = fault;
}
