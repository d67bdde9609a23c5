// The accelerometer model (sim_accel.h), one of the serial engines' slaves.
// Its GPIO line is driven from its own alarm, outside its lock.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "sim_kernel.h"

class Accel {
public:
    Accel();
    ~Accel();
    void reset();
    void start(bool read);
    void write(uint8_t b);
    uint8_t read();

    void values(int32_t x, int32_t y, int32_t z);
    void shift(int32_t x, int32_t y, int32_t z);
    void drdy_stop(bool stop);
    uint32_t drdy_count();
    uint8_t reg(uint8_t r);

private:
    static void tick_fired(sim_alarm *alarm, void *ctx);
    void arm_locked();
    uint8_t output_locked(uint8_t r) const;

    std::mutex mu_;
    std::array<uint8_t, 64> regs_{};
    uint8_t pointer_ = 0;
    bool pointer_next_ = false;
    std::array<int32_t, 3> values_{0, 0, 256};
    std::array<int32_t, 3> shift_{100, 100, 100};
    bool stop_ = false;
    bool line_ = false;
    bool ticking_ = false;   // the alarm is armed (ours to know, not the clock's field)
    uint32_t pulses_ = 0;
    sim_alarm tick_{};
};
