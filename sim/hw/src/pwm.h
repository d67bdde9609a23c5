// PWM block model: the control register and each channel's staged and
// effective values (layout in sim_pwm.h).
#pragma once

#include "sim_hw_model.h"
#include "sim_pwm.h"

#include <stdint.h>

#include <array>
#include <mutex>

class Pwm : public SimDevice {
public:
    void reset();
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    int get(uint32_t channel, sim_pwm_channel *out);

private:
    struct Values {
        uint32_t duty = 0, phase = 0, period = 0;
    };
    struct Channel {
        Values staged, effective;
        uint32_t updates = 0;
    };

    std::mutex mu_;
    uint32_t ctl_ = 0;
    std::array<Channel, SIM_PWM_CHANNELS> ch_;
};
