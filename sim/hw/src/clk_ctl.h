// Clock controller model: the UART core clocks (layout in sim_clk.h).
#pragma once

#include "sim_clk.h"
#include "sim_hw_model.h"

#include <stdint.h>

#include <array>
#include <mutex>

class Uart;

class ClockControl : public SimDevice {
public:
    // Mapped at SIM_CLK_UART_CORE(0), one 0x100 block per clock.
    static constexpr uint32_t kSize = 0x100u * SIM_CLK_UART_CLOCKS;

    void reset();
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // UART core clock n: true and its frequency while it runs.
    bool uart_core(uint32_t n, uint32_t *hz) const;
    // The controller fed by clock n, told after each change.
    void set_consumer(uint32_t n, Uart *uart) { consumer_[n] = uart; }

private:
    struct Clock {
        uint32_t control = 0;
        uint32_t hz = 0;
        uint32_t reset = 0;
    };
    mutable std::mutex mu_;
    std::array<Clock, SIM_CLK_UART_CLOCKS> clk_{};
    std::array<Uart *, SIM_CLK_UART_CLOCKS> consumer_{};
};
