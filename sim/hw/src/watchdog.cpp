#include "watchdog.h"

#include "sim_tz.h"

#include "pmic.h"
#include "timer.h"

#include "sim_chip.h"

Watchdog::Watchdog() {
    bark_.fire = fire_bark;
    bark_.ctx = this;
    bite_.fire = fire_bite;
    bite_.ctx = this;
}

void Watchdog::reset() {
    sim_alarm_cancel(&bark_);
    sim_alarm_cancel(&bite_);
    std::lock_guard<std::mutex> g(mu_);
    enable_ = bark_time_ = bite_time_ = 0;
    barked_ = false;
    kicked_at_ = 0;
}

uint64_t Watchdog::counts(uint32_t sleep_ticks) {
    return (uint64_t(sleep_ticks) * SIM_TIMER_FREQ + SIM_WDOG_CLOCK_HZ - 1) / SIM_WDOG_CLOCK_HZ;
}

uint32_t Watchdog::read32(uint32_t offset) {
    std::lock_guard<std::mutex> g(mu_);
    switch (offset) {
    case SIM_WDOG_ENABLE: return enable_;
    case SIM_WDOG_STATUS: return barked_ ? 2u : 0u;
    case SIM_WDOG_BARK_TIME: return bark_time_;
    case SIM_WDOG_BITE_TIME: return bite_time_;
    default: return 0;
    }
}

void Watchdog::write32(uint32_t offset, uint32_t value) {
    {
        std::lock_guard<std::mutex> g(mu_);
        uint64_t now = sim_clock_now();
        switch (offset) {
        case SIM_WDOG_RESET:
            if (value & 1u) {
                kicked_at_ = now;
                barked_ = false;
            }
            break;
        case SIM_WDOG_ENABLE:
            if ((value & 1u) && !enable_) {
                kicked_at_ = now;  // the count starts when the dog is switched on
                barked_ = false;
            }
            enable_ = value & 1u;
            break;
        case SIM_WDOG_BARK_TIME: bark_time_ = value & 0xFFFFFu; break;
        case SIM_WDOG_BITE_TIME: bite_time_ = value & 0xFFFFFu; break;
        default: return;
        }
    }
    reprogram();
}

void Watchdog::reprogram() {
    bool bite_now = false, arm_bark = false, arm_bite = false;
    uint64_t bark_at = 0, bite_at = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (enable_) {
            uint64_t now = sim_clock_now();
            bark_at = kicked_at_ + counts(bark_time_);
            bite_at = kicked_at_ + counts(bite_time_);
            arm_bark = bark_time_ != 0 && !barked_;
            arm_bite = bite_time_ != 0;
            // A bite time of one sleep tick is how a bite is forced: the chip
            // resets at once, even on a core that spins waiting for it.
            bite_now = arm_bite && (bite_time_ <= 1 || bite_at <= now);
        }
    }
    if (bite_now) bite();
    // Alarm calls stay outside the lock: a firing alarm takes it.
    if (arm_bark) sim_alarm_arm(&bark_, bark_at);
    else sim_alarm_cancel(&bark_);
    if (arm_bite) sim_alarm_arm(&bite_, bite_at);
    else sim_alarm_cancel(&bite_);
}

// Alarms can be stale (the dog was kicked meanwhile): each re-checks.
void Watchdog::fire_bark(sim_alarm *, void *ctx) {
    auto *self = static_cast<Watchdog *>(ctx);
    {
        std::lock_guard<std::mutex> g(self->mu_);
        if (!self->enable_ || self->barked_ || self->bark_time_ == 0 ||
            sim_clock_now() < self->kicked_at_ + counts(self->bark_time_))
            return;
        self->barked_ = true;
    }
    sim_irq_pulse(SIM_WDOG_BARK_IRQ);
}

void Watchdog::fire_bite(sim_alarm *, void *ctx) {
    auto *self = static_cast<Watchdog *>(ctx);
    {
        std::lock_guard<std::mutex> g(self->mu_);
        if (!self->enable_ || self->bite_time_ == 0 ||
            sim_clock_now() < self->kicked_at_ + counts(self->bite_time_))
            return;
    }
    self->bite();
}

// The boot loader reads the secure world's download-mode request after the
// reset: with the magic there the chip stays in download mode.
void Watchdog::bite() {
    if (sim_tz::dload_register() == sim_tz::kDloadMagic) sim_chip_download_mode();
    sim_chip_reset("watchdog bite");
}

void PsHold::write32(uint32_t, uint32_t value) {
    if ((value & 1u) != 0) return;
    if (pmic_ != nullptr && pmic_->ps_hold_shuts_down()) sim_chip_power_off();
    sim_chip_reset("PS_HOLD");
}
