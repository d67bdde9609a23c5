// The accelerometer model: registers behind a pointer, and the data-ready
// pulse driven by an alarm at twice the data rate.
#include "accel.h"

#include "sim_accel.h"
#include "sim_tlmm.h"

namespace {

// Registers: identity, rate and axes, interrupt routing, data mode (with
// the self-test bits), and the three axes' outputs, low byte first.
constexpr uint8_t kIdentity = 0x0F, kRateAxes = 0x20, kIntRoute = 0x22, kDataMode = 0x23, kOutFirst = 0x28,
                  kOutLast = 0x2D;
constexpr uint8_t kDataReadyOnLine = 0x10;
constexpr uint8_t kSelfTestBits = 0x06;

// The data rate of the rate register's bits 7-4, in Hz: 0 powers down,
// 1..9 double from 6 Hz (4: 50 Hz) up to 1,600 Hz, the rest are unused.
constexpr uint32_t rate_hz(uint8_t rate_axes) {
    const uint8_t code = rate_axes >> 4;
    return code == 0 || code > 9 ? 0 : code >= 4 ? 50u << (code - 4) : 50u >> (4 - code);
}
static_assert(rate_hz(0x47) == 50 && rate_hz(0x97) == 1600 && rate_hz(0x17) == 6 && rate_hz(0x07) == 0);

}  // namespace

Accel::Accel() {
    tick_.fire = tick_fired;
    tick_.ctx = this;
}

Accel::~Accel() { sim_alarm_cancel(&tick_); }

void Accel::reset() {
    sim_alarm_cancel(&tick_);
    std::lock_guard<std::mutex> g(mu_);
    ticking_ = false;
    regs_.fill(0);
    regs_[kIdentity] = SIM_ACCEL_IDENTITY;
    regs_[kRateAxes] = 0x07;
    pointer_ = 0;
    pointer_next_ = false;
    line_ = false;
    pulses_ = 0;
    // The resting values, the shift and a broken output are the board's.
}

void Accel::start(bool read) {
    std::lock_guard<std::mutex> g(mu_);
    pointer_next_ = !read;
}

void Accel::write(uint8_t b) {
    bool line_low = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (pointer_next_) {
            pointer_ = b & 0x7F;
            pointer_next_ = false;
            return;
        }
        const uint8_t r = pointer_ & 0x3F;
        pointer_ = uint8_t((pointer_ + 1) & 0x7F);
        if (r == kIdentity || (r >= kOutFirst && r <= kOutLast)) return;   // read-only
        regs_[r] = b;
        if (r == kRateAxes || r == kIntRoute) {
            arm_locked();
            line_low = line_ && !ticking_;
            if (line_low) line_ = false;
        }
    }
    if (line_low) sim_tlmm_set_input(SIM_ACCEL_GPIO, 0);
}

uint8_t Accel::read() {
    std::lock_guard<std::mutex> g(mu_);
    const uint8_t r = pointer_ & 0x3F;
    pointer_ = uint8_t((pointer_ + 1) & 0x7F);
    return r >= kOutFirst && r <= kOutLast ? output_locked(r) : regs_[r];
}

uint8_t Accel::output_locked(uint8_t r) const {
    if ((regs_[kRateAxes] >> 4) == 0) return 0;   // powered down: nothing measured
    const uint32_t axis = uint32_t(r - kOutFirst) / 2;
    int32_t count = values_[axis] + ((regs_[kDataMode] & kSelfTestBits) != 0 ? shift_[axis] : 0);
    if (count > 511) count = 511;
    if (count < -512) count = -512;
    const uint16_t word = uint16_t(int16_t(count * 64));
    return (r - kOutFirst) % 2 == 0 ? uint8_t(word & 0xFF) : uint8_t(word >> 8);
}

void Accel::arm_locked() {
    const uint32_t hz = rate_hz(regs_[kRateAxes]);
    if (hz == 0 || (regs_[kIntRoute] & kDataReadyOnLine) == 0) {
        sim_alarm_cancel(&tick_);
        ticking_ = false;
        return;
    }
    if (!ticking_) sim_alarm_arm(&tick_, sim_clock_now() + SIM_COUNTS_PER_SECOND / (2 * hz));
    ticking_ = true;
}

void Accel::tick_fired(sim_alarm *, void *ctx) {
    auto *self = static_cast<Accel *>(ctx);
    int level = -1;
    {
        std::lock_guard<std::mutex> g(self->mu_);
        const uint32_t hz = rate_hz(self->regs_[kRateAxes]);
        if (hz == 0 || (self->regs_[kIntRoute] & kDataReadyOnLine) == 0) {
            self->ticking_ = false;
            return;
        }
        const bool rise = !self->line_ && !self->stop_;
        if (rise || self->line_) {
            self->line_ = rise;
            level = rise ? 1 : 0;
            if (rise) ++self->pulses_;
        }
        sim_alarm_arm(&self->tick_, sim_clock_now() + SIM_COUNTS_PER_SECOND / (2 * hz));
    }
    if (level >= 0) sim_tlmm_set_input(SIM_ACCEL_GPIO, level);
}

void Accel::values(int32_t x, int32_t y, int32_t z) {
    std::lock_guard<std::mutex> g(mu_);
    values_ = {x, y, z};
}

void Accel::shift(int32_t x, int32_t y, int32_t z) {
    std::lock_guard<std::mutex> g(mu_);
    shift_ = {x, y, z};
}

void Accel::drdy_stop(bool stop) {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = stop;
}

uint32_t Accel::drdy_count() {
    std::lock_guard<std::mutex> g(mu_);
    return pulses_;
}

uint8_t Accel::reg(uint8_t r) {
    std::lock_guard<std::mutex> g(mu_);
    return regs_[r & 0x3F];
}
