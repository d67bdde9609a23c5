// The temperature-sensor block.
#include "tsens.h"

#include <algorithm>
#include <cmath>

#include "sim_chip.h"
#include "sim_clk.h"

namespace {

constexpr uint32_t kEnable = 0x1000, kThreshold = 0x1004, kStatus = 0x1030, kReady = 0x105C;
constexpr double kTypicalCode30 = 480, kTypicalSlope = 12603.0 / 32768.0;   // degrees per code
constexpr uint32_t kMasked = 3u << 20;
constexpr uint64_t kStepCounts = SIM_COUNTS_PER_SECOND / 100;   // 10 ms

uint32_t bits(uint32_t w, int hi, int lo) { return (w >> lo) & ((1u << (hi - lo + 1)) - 1); }

// The sensor's line from the fuses: its code at 30 degrees and degrees per
// code.
void line(const uint32_t w[3], uint32_t s, double *code30, double *slope) {
    const uint32_t mode = bits(w[2], 22, 20);
    const uint32_t base1 = (w[0] & 0xFF) * 4, base2 = bits(w[2], 19, 12) * 4;
    const uint32_t off1[] = {bits(w[0], 13, 8), bits(w[0], 25, 20), bits(w[1], 5, 0), bits(w[1], 17, 12),
                             bits(w[2], 5, 0)};
    const uint32_t off2[] = {bits(w[0], 19, 14), bits(w[0], 31, 26), bits(w[1], 11, 6), bits(w[1], 23, 18),
                             bits(w[2], 11, 6)};
    if (mode == 3) {
        const double c1 = base1 + off1[s] * 4, c2 = base2 + off2[s] * 4;
        *code30 = c1;
        *slope = c2 != c1 ? 90.0 / (c2 - c1) : kTypicalSlope;
    } else if (mode == 4) {
        *code30 = base1 + off1[s] * 4;
        *slope = kTypicalSlope;
    } else {
        *code30 = kTypicalCode30;
        *slope = kTypicalSlope;
    }
}

}  // namespace

uint32_t TsensFuses::read32(uint32_t offset) {
    std::lock_guard<std::mutex> g(mu_);
    return offset / 4 < 3 ? w_[offset / 4] : 0;
}

void TsensFuses::set(uint32_t w0, uint32_t w1, uint32_t w2) {
    std::lock_guard<std::mutex> g(mu_);
    w_[0] = w0;
    w_[1] = w1;
    w_[2] = w2;
}

void TsensFuses::words(uint32_t out[3]) {
    std::lock_guard<std::mutex> g(mu_);
    std::copy(w_, w_ + 3, out);
}

TsensBlock::TsensBlock(TsensFuses *fuses) : fuses_(fuses) {
    step_.fire = step_fired;
    step_.ctx = this;
}

TsensBlock::~TsensBlock() { sim_alarm_cancel(&step_); }

void TsensBlock::step_fired(sim_alarm *, void *ctx) {
    auto *self = static_cast<TsensBlock *>(ctx);
    {
        std::lock_guard<std::mutex> g(self->mu_);
        self->step_locked();
        self->arm_locked();
    }
    self->update_irq();
}

// The model is stepped every 10 ms while a threshold is near; further off,
// the next step comes when the nearest one could first be reached, and
// with none reachable there is none (reads step it as ever).
void TsensBlock::arm_locked() {
    const uint64_t quiet = enable_ != 0 ? quiet_counts_locked() : UINT64_MAX;
    if (quiet == UINT64_MAX) sim_alarm_cancel(&step_);
    else sim_alarm_arm(&step_, sim_clock_now() + std::max(quiet, kStepCounts));
}

// Counts from now before any free sensor could cross a threshold that is
// on (UINT64_MAX: never): the model moves towards a target no lower than
// the ambient with the processor idle and no higher than the ambient plus
// its heat at the highest clock the counter's rate could carry, so it
// reaches a temperature no sooner than it would towards those. A code
// threshold is taken one code early.
uint64_t TsensBlock::quiet_counts_locked() {
    const double most_heat = double(heat_) * (double(UINT32_MAX) / 1e6);
    const double lo = ambient_ + std::min(0.0, most_heat), hi = ambient_ + std::max(0.0, most_heat);
    uint32_t w[3];
    fuses_->words(w);
    double soonest_ms = HUGE_VAL;
    for (uint32_t s = 0; s < SIM_TSENS_SENSORS; ++s) {
        if (held_[s]) continue;   // only a new hold or its release moves it
        double code30 = 0, slope = 1;
        line(w, s, &code30, &slope);
        if (!(slope > 0) || !std::isfinite(slope) || tau_ms_ == 0) return 0;
        const uint32_t t = thresholds_[s];
        const double now = model_[s];
        // Degrees (thousandths) at which the code reaches a threshold.
        const auto at_code = [&](double c) { return (30.0 + (c - code30) * slope) * 1000.0; };
        if (!(t & (1u << 21))) {
            const double up = at_code(double((t >> 10) & 0x3FF) - 1.0);
            if (now >= up) return 0;
            if (hi > up) soonest_ms = std::min(soonest_ms, double(tau_ms_) * std::log((hi - now) / (hi - up)));
        }
        if (!(t & (1u << 20))) {
            const double down = at_code(double(t & 0x3FF) + 1.0);
            if (now <= down) return 0;
            if (lo < down) soonest_ms = std::min(soonest_ms, double(tau_ms_) * std::log((now - lo) / (down - lo)));
        }
    }
    if (!(soonest_ms < 1e9)) return UINT64_MAX;   // beyond ten days: none
    return uint64_t(soonest_ms * double(SIM_COUNTS_PER_SECOND) / 1000.0);
}

// Moves the free sensors' model from the last step to now: towards the
// ambient plus the processor's heat, by the time constant.
void TsensBlock::step_locked() {
    const uint64_t now = sim_clock_now(), busy = sim_clock_busy_counts();
    if (now <= stepped_at_) return;
    const double dt = double(now - stepped_at_);
    const double share = std::clamp(double(busy - busy_at_) / dt, 0.0, 1.0);
    stepped_at_ = now;
    busy_at_ = busy;
    const double target = ambient_ + double(heat_) * (sim_clk_cpu_hz() / 1e6) * share;
    const double ms = dt * 1000.0 / double(SIM_COUNTS_PER_SECOND);
    const double keep = tau_ms_ == 0 ? 0.0 : std::exp(-ms / double(tau_ms_));
    for (double &t : model_) t = target + (t - target) * keep;
}

int32_t TsensBlock::temp_locked(uint32_t s) const {
    return held_[s] ? temp_[s] : int32_t(std::lround(model_[s]));
}

void TsensBlock::model(int32_t heat, uint32_t tau_ms) {
    std::lock_guard<std::mutex> g(mu_);
    step_locked();
    heat_ = heat;
    tau_ms_ = tau_ms;
    arm_locked();
}

void TsensBlock::reset() {
    sim_alarm_cancel(&step_);
    {
        std::lock_guard<std::mutex> g(mu_);
        stepped_at_ = sim_clock_now();
        busy_at_ = sim_clock_busy_counts();
        heat_ = SIM_TSENS_HEAT_PER_MHZ;
        tau_ms_ = SIM_TSENS_TIME_CONSTANT_MS;
        for (double &t : model_) t = ambient_;
        enable_ = 0;
        for (uint32_t &t : thresholds_) t = kMasked | (1023u << 10);
    }
    update_irq();
}

uint32_t TsensBlock::code_locked(uint32_t s) {
    uint32_t w[3];
    fuses_->words(w);
    double code30 = 0, slope = 1;
    line(w, s, &code30, &slope);
    const double t = temp_locked(s) / 1000.0;
    return uint32_t(std::clamp(std::lround(code30 + (t - 30.0) / slope), 0L, 1023L));
}

bool TsensBlock::line_locked() {
    if (enable_ == 0) return false;
    for (uint32_t s = 0; s < SIM_TSENS_SENSORS; ++s) {
        const uint32_t c = code_locked(s), t = thresholds_[s];
        const uint32_t lower = t & 0x3FF, upper = (t >> 10) & 0x3FF;
        if (!(t & (1u << 21)) && c >= upper) return true;
        if (!(t & (1u << 20)) && c <= lower) return true;
    }
    return false;
}

void TsensBlock::update_irq() {
    bool level, changed;
    {
        std::lock_guard<std::mutex> g(mu_);
        level = line_locked();
        changed = level != line_;
        line_ = level;
    }
    if (changed) sim_irq_set_level(SIM_TSENS_IRQ, level ? 1 : 0);
}

uint32_t TsensBlock::read32(uint32_t offset) {
    std::lock_guard<std::mutex> g(mu_);
    step_locked();
    if (offset == kEnable) return enable_;
    if (offset >= kThreshold && offset < kThreshold + 4 * SIM_TSENS_SENSORS) return thresholds_[(offset - kThreshold) / 4];
    if (offset >= kStatus && offset < kStatus + 4 * SIM_TSENS_SENSORS) return code_locked((offset - kStatus) / 4);
    if (offset == kReady) return 1;
    return 0;
}

void TsensBlock::write32(uint32_t offset, uint32_t value) {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (offset == kEnable) {
            step_locked();
            enable_ = value & 1;
            arm_locked();
        } else if (offset >= kThreshold && offset < kThreshold + 4 * SIM_TSENS_SENSORS) {
            step_locked();
            thresholds_[(offset - kThreshold) / 4] = value & 0x3FFFFF;
            arm_locked();
        } else {
            return;   // control, period and the read-only registers
        }
    }
    update_irq();
}

void TsensBlock::set(uint32_t s, int32_t mdeg) {
    if (s >= SIM_TSENS_SENSORS) return;
    {
        std::lock_guard<std::mutex> g(mu_);
        step_locked();
        temp_[s] = mdeg;
        held_[s] = true;
        arm_locked();
    }
    update_irq();
}

void TsensBlock::free(uint32_t s) {
    if (s >= SIM_TSENS_SENSORS) return;
    {
        std::lock_guard<std::mutex> g(mu_);
        step_locked();
        held_[s] = false;
        model_[s] = ambient_;
        arm_locked();
    }
    update_irq();
}

void TsensBlock::ambient(int32_t mdeg) {
    {
        std::lock_guard<std::mutex> g(mu_);
        step_locked();
        ambient_ = mdeg;
        for (double &t : model_) t = mdeg;
        arm_locked();
    }
    update_irq();
}

int32_t TsensBlock::get(uint32_t s, bool *held) {
    std::lock_guard<std::mutex> g(mu_);
    if (s >= SIM_TSENS_SENSORS) return 0;
    step_locked();
    if (held != nullptr) *held = held_[s];
    return temp_locked(s);
}

int32_t TsensBlock::ambient_get() {
    std::lock_guard<std::mutex> g(mu_);
    return ambient_;
}

uint32_t TsensBlock::code(uint32_t s) {
    std::lock_guard<std::mutex> g(mu_);
    step_locked();
    return s < SIM_TSENS_SENSORS ? code_locked(s) : 0;
}
