// Clock controller model: the UART core clocks (layout in sim_clk.h) and
// the tree of sources, domains, branches and power domains the clock driver
// programs (layout in clock_regs.h).
#pragma once

#include "clock_regs.h"
#include "sim_clk.h"
#include "sim_hw_model.h"

#include <stdint.h>

#include <array>
#include <mutex>

class Uart;

class ClockTree : public SimDevice {
public:
    static constexpr uint32_t kSize = CLK_TREE_SIZE;

    ClockTree() { reset(); }   // the power-on state
    void reset();
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // A branch's rate while it runs (0 while it is off).
    uint32_t branch_hz(uint32_t branch) const;
    uint32_t domain_hz(uint32_t domain) const;
    // Added to every measurement (a measuring circuit that is off by this).
    void set_measure_error(int32_t hz);
    // The branch stays off whatever it is told (a broken clock).
    void stick_off(uint32_t branch, bool stuck);
    // The domain keeps its update pending until released.
    void hold_update(uint32_t domain, bool hold);
    // Told when a branch may have changed (the UART core clocks).
    void set_listener(void (*fn)(void *, uint32_t), void *ctx) { listener_ = fn; listener_ctx_ = ctx; }

private:
    struct Pll { uint32_t mode = 0, l = 0, alpha = 0; };
    struct Domain {
        uint32_t cfg = 0, m = 0, n = 0, d = 0;          // as written
        uint32_t a_cfg = 0, a_m = 0, a_n = 0;           // in force
        bool pending = false, held = false;
    };
    struct Branch { uint32_t ctl = 0, reset = 0, div = 0; bool stuck = false; };
    uint32_t pll_hz(uint32_t p) const;
    uint32_t source_hz(uint32_t sel) const;
    uint32_t domain_hz_locked(uint32_t d) const;
    uint32_t branch_hz_locked(uint32_t b) const;
    void apply(Domain &d);

    mutable std::mutex mu_;
    std::array<Pll, CLK_PLLS> pll_{};
    uint32_t pll_vote_ = 0;
    std::array<Domain, CLK_DOMAINS> dom_{};
    std::array<Branch, CLK_BRANCHES> br_{};
    std::array<uint32_t, CLK_POWER_DOMAINS> power_{};
    uint32_t measure_sel_ = 0, prng_vote_ = 0;
    int32_t measure_error_ = 0;
    void (*listener_)(void *, uint32_t) = nullptr;
    void *listener_ctx_ = nullptr;
};

class ClockControl : public SimDevice {
public:
    // Mapped at SIM_CLK_UART_CORE(0), one 0x100 block per clock.
    static constexpr uint32_t kSize = 0x100u * SIM_CLK_UART_CLOCKS;

    void reset();
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // UART core clock n: true and its frequency while it runs (its block
    // here, else its branch of the tree).
    bool uart_core(uint32_t n, uint32_t *hz) const;
    void set_tree(const ClockTree *tree) { tree_ = tree; }
    // The UART fed by a tree branch is told of the change.
    void tree_changed(uint32_t branch);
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
    const ClockTree *tree_ = nullptr;
};
