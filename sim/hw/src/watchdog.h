// Watchdog model: counts the sleep clock from the last kick; barks (an
// interrupt) and then bites (a chip reset) unless kicked in time. It counts
// the processor's own time (sim_cpu_clock_now): a host too busy to run the
// simulated processor stops the count, as a halted core stops a real one.
#pragma once

#include "sim_hw_model.h"
#include "sim_kernel.h"

#include <stdint.h>

#include <mutex>

class Watchdog : public SimDevice {
public:
    Watchdog();
    void reset();
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

private:
    static void fire_bark(sim_alarm *alarm, void *ctx);
    static void fire_bite(sim_alarm *alarm, void *ctx);
    static uint64_t counts(uint32_t sleep_ticks);
    static uint64_t alarm_time(uint64_t due, uint64_t cpu_now);
    bool reached(sim_alarm *alarm);
    void reprogram();
    [[noreturn]] void bite();

    std::mutex mu_;
    uint32_t enable_ = 0, bark_time_ = 0, bite_time_ = 0;
    bool barked_ = false;
    uint64_t kicked_at_ = 0;
    sim_alarm bark_ = {}, bite_ = {};
};

class Pmic;

// PS_HOLD: the chip's power-hold output; dropping it tells the PMIC, which
// resets the chip or powers it off.
class PsHold : public SimDevice {
public:
    explicit PsHold(Pmic *pmic) : pmic_(pmic) {}
    uint32_t read32(uint32_t) override { return 1; }
    void write32(uint32_t, uint32_t value) override;

private:
    Pmic *pmic_;
};
