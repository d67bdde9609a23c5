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
        const uint64_t now = sim_cpu_clock_now();  // takes the kernel's lock: not under ours
        std::lock_guard<std::mutex> g(mu_);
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

// The processor's time at which the count reaches `due`, as a counter value
// to arm an alarm at: the processor's time runs no faster than the counter,
// so the alarm is never late; when it comes early (the host held the
// processor up meanwhile) it is armed again for the rest.
uint64_t Watchdog::alarm_time(uint64_t due, uint64_t cpu_now) {
    const uint64_t now = sim_clock_now();
    return due > cpu_now ? now + (due - cpu_now) : now;
}

void Watchdog::reprogram() {
    bool bite_now = false, arm_bark = false, arm_bite = false;
    uint64_t bark_at = 0, bite_at = 0;
    const uint64_t now = sim_cpu_clock_now();
    {
        std::lock_guard<std::mutex> g(mu_);
        if (enable_) {
            const uint64_t bark_due = kicked_at_ + counts(bark_time_);
            const uint64_t bite_due = kicked_at_ + counts(bite_time_);
            arm_bark = bark_time_ != 0 && !barked_;
            arm_bite = bite_time_ != 0;
            // A bite time of one sleep tick is how a bite is forced: the chip
            // resets at once, even on a core that spins waiting for it.
            bite_now = arm_bite && (bite_time_ <= 1 || bite_due <= now);
            bark_at = alarm_time(bark_due, now);
            bite_at = alarm_time(bite_due, now);
        }
    }
    if (bite_now) bite();
    // Alarm calls stay outside the lock: a firing alarm takes it.
    if (arm_bark) sim_alarm_arm(&bark_, bark_at);
    else sim_alarm_cancel(&bark_);
    if (arm_bite) sim_alarm_arm(&bite_, bite_at);
    else sim_alarm_cancel(&bite_);
}

// Alarms can be stale (the dog was kicked meanwhile) or early (the host held
// the processor up): each re-checks, and an early one is armed again for the
// rest. True when the count has reached the alarm's time (a bark is then
// marked given).
bool Watchdog::reached(sim_alarm *alarm) {
    const bool bark = alarm == &bark_;
    const uint64_t now = sim_cpu_clock_now();
    uint64_t again;
    {
        std::lock_guard<std::mutex> g(mu_);
        const uint32_t ticks = bark ? bark_time_ : bite_time_;
        if (!enable_ || ticks == 0 || (bark && barked_)) return false;
        const uint64_t due = kicked_at_ + counts(ticks);
        if (now >= due) {
            if (bark) barked_ = true;
            return true;
        }
        again = alarm_time(due, now);
    }
    sim_alarm_arm(alarm, again);
    return false;
}

void Watchdog::fire_bark(sim_alarm *alarm, void *ctx) {
    if (static_cast<Watchdog *>(ctx)->reached(alarm)) sim_irq_pulse(SIM_WDOG_BARK_IRQ);
}

void Watchdog::fire_bite(sim_alarm *alarm, void *ctx) {
    auto *self = static_cast<Watchdog *>(ctx);
    if (self->reached(alarm)) self->bite();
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
