#include "clk_ctl.h"

#include "uart.h"

namespace {

bool runs(uint32_t control, uint32_t reset) {
    return (control & SIM_CLK_ENABLE) != 0 && (reset & 1u) == 0;
}

}  // namespace

void ClockControl::reset() {
    std::lock_guard<std::mutex> g(mu_);
    clk_ = {};
}

uint32_t ClockControl::read32(uint32_t offset) {
    const uint32_t n = offset / 0x100u;
    std::lock_guard<std::mutex> g(mu_);
    const Clock &c = clk_[n];
    switch (offset % 0x100u) {
    case SIM_CLK_CONTROL: return (c.control & SIM_CLK_ENABLE) | (runs(c.control, c.reset) ? SIM_CLK_ON : 0);
    case SIM_CLK_FREQUENCY: return c.hz;
    case SIM_CLK_RESET: return c.reset;
    default: return 0;
    }
}

void ClockControl::write32(uint32_t offset, uint32_t value) {
    const uint32_t n = offset / 0x100u;
    {
        std::lock_guard<std::mutex> g(mu_);
        Clock &c = clk_[n];
        switch (offset % 0x100u) {
        case SIM_CLK_CONTROL: c.control = value & SIM_CLK_ENABLE; break;
        case SIM_CLK_FREQUENCY: c.hz = value; break;
        case SIM_CLK_RESET: c.reset = value & 1u; break;
        default: return;
        }
    }
    // Told outside the lock: the controller asks for the clock while holding
    // its own.
    if (consumer_[n] != nullptr) consumer_[n]->clock_changed();
}

bool ClockControl::uart_core(uint32_t n, uint32_t *hz) const {
    if (n >= SIM_CLK_UART_CLOCKS) return false;
    std::lock_guard<std::mutex> g(mu_);
    const Clock &c = clk_[n];
    if (!runs(c.control, c.reset) || c.hz == 0) return false;
    *hz = c.hz;
    return true;
}
