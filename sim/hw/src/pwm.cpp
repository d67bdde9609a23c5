/*
 * Holds PWM settings in two stages, so that a channel's duty, phase and period take effect
 * together. Register writes change the staged values, and a write of 1 to the update register
 * copies them to the effective ones. Register reads return the staged set, while get() reports the
 * effective set with the enable bit. One mutex guards both.
 */
#include "pwm.h"

void Pwm::reset() {
    std::lock_guard<std::mutex> g(mu_);
    ctl_ = 0;
    ch_ = {};
}

uint32_t Pwm::read32(uint32_t offset) {
    std::lock_guard<std::mutex> g(mu_);
    if (offset == SIM_PWM_CTL) return ctl_;
    // Folds each channel's page onto channel 0's: 0x2004 becomes k = 1, reg = 0x1004. Below 0x1000
    // k wraps around, hence the check that follows.
    const uint32_t k = offset / 0x1000u - 1, reg = 0x1000u + offset % 0x1000u;
    if (offset < 0x1000u || k >= SIM_PWM_CHANNELS) return 0;
    const Channel &c = ch_[k];
    switch (reg) {
    case SIM_PWM_DUTY: return c.staged.duty;
    case SIM_PWM_PHASE: return c.staged.phase;
    case SIM_PWM_PERIOD: return c.staged.period;
    default: return 0;   // the update register has always taken its values
    }
}

void Pwm::write32(uint32_t offset, uint32_t value) {
    std::lock_guard<std::mutex> g(mu_);
    if (offset == SIM_PWM_CTL) {
        ctl_ = value & SIM_PWM_CTL_MASK;
        return;
    }
    const uint32_t k = offset / 0x1000u - 1, reg = 0x1000u + offset % 0x1000u;
    if (offset < 0x1000u || k >= SIM_PWM_CHANNELS) return;
    Channel &c = ch_[k];
    switch (reg) {
    case SIM_PWM_DUTY: c.staged.duty = value & 0xFFFFu; break;
    case SIM_PWM_PHASE: c.staged.phase = value & 0xFFFFu; break;
    case SIM_PWM_PERIOD: c.staged.period = value & 0xFFFFu; break;
    case SIM_PWM_UPDATE:
        if (value & 1u) {
            c.effective = c.staged;
            // Counts updates even when the values are the same.
            ++c.updates;
        }
        break;
    default: break;
    }
}

int Pwm::get(uint32_t channel, sim_pwm_channel *out) {
    if (channel >= SIM_PWM_CHANNELS || out == nullptr) return -1;
    std::lock_guard<std::mutex> g(mu_);
    const Channel &c = ch_[channel];
    *out = sim_pwm_channel{(ctl_ >> channel) & 1u ? 1 : 0, c.effective.period, c.effective.duty,
                           c.effective.phase, c.updates};
    return 0;
}
