// The PMIC's real-time clock.
#include "pmic_rtc.h"

#include <stdio.h>
#include <time.h>

#include "sim_chip.h"
#include "sim_rtc.h"
#include "sim_kernel.h"

namespace {

// Counter counts in one second, not kilohertz: kHz / 1000 is the counts in a millisecond, 19200 at
// 19.2 MHz.
constexpr uint64_t kHz = SIM_COUNTS_PER_SECOND;
constexpr uint32_t kRegCount = 4;

// The host's UTC time in milliseconds since 1980-01-06 00:00:00.
int64_t host_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t(ts.tv_sec) - SIM_RTC_EPOCH_UNIX) * 1000 + ts.tv_nsec / 1000000;
}

// A host clock set before the epoch gives a negative time, which becomes 0 rather than a huge
// unsigned count.
uint64_t ms_to_counts(int64_t ms) { return ms <= 0 ? 0 : uint64_t(ms) * (kHz / 1000); }

}  // namespace

void PmicRtc::attach(const char *run_dir) {
    load_kept(run_dir);
    // load_kept() has released mu_ by now, so the callback can call back into the clock, for
    // instance alarm_deadline(), without locking it twice.
    if (changed_) changed_();
}

void PmicRtc::load_kept(const char *run_dir) {
    std::lock_guard<std::mutex> g(mu_);
    path_ = run_dir && *run_dir ? std::string(run_dir) + "/rtc" : std::string();
    for (uint8_t &b : load_) b = 0;
    for (uint8_t &b : alarm_) b = 0;
    adjust_ = alarm_ctl_ = 0;
    fault_ = 0;
    running_ = true;
    int64_t now_ms = host_ms();
    int64_t clock_ms = now_ms;
    if (!path_.empty()) {
        // "rtc <ms> host <ms> running <0|1>": the clock and the host's clock
        // when it was last kept.
        FILE *f = fopen(path_.c_str(), "r");
        long long kept = 0, at = 0;
        int run = 1;
        if (f != nullptr) {
            // A missing file, a line that does not parse in full or a negative count leaves the
            // defaults: the host's time, running.
            if (fscanf(f, "rtc %lld host %lld running %d", &kept, &at, &run) == 3 && kept >= 0) {
                running_ = run != 0;
                // With 5000 kept at host time 100000, a start at 103000 gives 8000. A stopped
                // clock, or a host clock that went backwards, resumes at 5000.
                clock_ms = running_ && now_ms > at ? kept + (now_ms - at) : kept;
            }
            fclose(f);
        }
    }
    rebase_locked(ms_to_counts(clock_ms));
    // Writes the file at once, so it exists from the first start and pairs the count with the
    // host's present time.
    save_locked();
}

uint64_t PmicRtc::counts_locked() {
    // A kernel started afresh (a test's) restarts the counter.
    const uint64_t now = sim_clock_now();
    // Without this the unsigned difference below would wrap to a huge elapsed time; the clock goes
    // on from base_counts_ instead.
    if (now < base_now_) base_now_ = now;
    return running_ && fault_ != SIM_RTC_FAULT_FROZEN ? base_counts_ + (now - base_now_) : base_counts_;
}

// Starts a new stretch of counting at the given value. Callers that change running_ or fault_ pass
// counts_locked() first, while the old state still decides whether the elapsed time counts.
void PmicRtc::rebase_locked(uint64_t counts) {
    base_counts_ = counts;
    base_now_ = sim_clock_now();
}

void PmicRtc::save_locked() {
    if (path_.empty()) return;
    // The line goes to a second file that replaces the kept one only after a successful close, so
    // a failed write does not destroy the last good copy.
    const std::string tmp = path_ + ".new";
    FILE *f = fopen(tmp.c_str(), "w");
    if (f == nullptr) return;
    fprintf(f, "rtc %llu host %lld running %d\n", (unsigned long long)(counts_locked() / (kHz / 1000)),
            (long long)host_ms(), running_ ? 1 : 0);
    if (fclose(f) == 0) rename(tmp.c_str(), path_.c_str());
}

uint32_t PmicRtc::seconds() {
    std::lock_guard<std::mutex> g(mu_);
    return uint32_t(counts_locked() / kHz);
}

bool PmicRtc::running() {
    std::lock_guard<std::mutex> g(mu_);
    return running_;
}

void PmicRtc::set(uint32_t seconds) {
    {
        std::lock_guard<std::mutex> g(mu_);
        rebase_locked(uint64_t(seconds) * kHz);
        save_locked();
    }
    if (changed_) changed_();
}

void PmicRtc::set_running(bool running) {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (running == running_) return;
        // Rebase before the flip: stopping would otherwise lose the time run since the last base,
        // and starting would add the time spent stopped.
        rebase_locked(counts_locked());
        running_ = running;
        save_locked();
    }
    if (changed_) changed_();
}

void PmicRtc::set_fault(int fault) {
    {
        std::lock_guard<std::mutex> g(mu_);
        rebase_locked(counts_locked());
        fault_ = fault;
    }
    if (changed_) changed_();
}

namespace {

bool in(uint32_t reg, uint32_t first, uint32_t count) { return reg >= first && reg < first + count; }

// The lowest byte comes first: 0x80, 0x51, 0x01, 0x00 is 0x15180, 86400 seconds or one day.
uint32_t le32(const uint8_t (&b)[4]) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

}  // namespace

bool PmicRtc::owns(uint32_t reg) const {
    return reg == SIM_PMIC_RTC_CTL || reg == SIM_PMIC_RTC_ADJUST || reg == SIM_PMIC_RTC_ALARM_CTL ||
           in(reg, SIM_PMIC_RTC_LOAD0, kRegCount) || in(reg, SIM_PMIC_RTC_COUNT0, kRegCount) ||
           in(reg, SIM_PMIC_RTC_ALARM0, kRegCount);
}

// Expects a register that owns() accepts; whatever is not matched earlier is taken as a count
// byte.
uint32_t PmicRtc::read(uint32_t reg) {
    std::lock_guard<std::mutex> g(mu_);
    if (reg == SIM_PMIC_RTC_CTL) return running_ ? SIM_PMIC_RTC_CTL_ENABLE : 0;
    if (reg == SIM_PMIC_RTC_ADJUST) return adjust_;
    if (reg == SIM_PMIC_RTC_ALARM_CTL) return alarm_ctl_;
    if (in(reg, SIM_PMIC_RTC_LOAD0, kRegCount)) return load_[reg - SIM_PMIC_RTC_LOAD0];
    if (in(reg, SIM_PMIC_RTC_ALARM0, kRegCount)) return alarm_[reg - SIM_PMIC_RTC_ALARM0];
    // With this fault each read of the lowest byte moves the clock on a second, so two readings of
    // it in a row differ.
    if (fault_ == SIM_RTC_FAULT_UNSETTLED && reg == SIM_PMIC_RTC_COUNT0) base_counts_ += kHz;
    // The count is taken anew for each byte and not latched: 0xFF read low just before the count
    // turns 0x100 pairs with a second byte of 0x01, giving 0x1FF.
    const uint32_t s = uint32_t(counts_locked() / kHz);
    return (s >> (8 * (reg - SIM_PMIC_RTC_COUNT0))) & 0xFFu;
}

void PmicRtc::write(uint32_t reg, uint8_t value) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (reg == SIM_PMIC_RTC_CTL) {
            const bool run = (value & SIM_PMIC_RTC_CTL_ENABLE) != 0;
            // Enabling the clock also ends a freeze. The rebase comes first, while the fault still
            // holds the count, so the frozen time is not added.
            if (run && fault_ == SIM_RTC_FAULT_FROZEN) {
                rebase_locked(counts_locked());
                fault_ = SIM_RTC_FAULT_NONE;
                changed = true;
            }
            if (run != running_) {
                rebase_locked(counts_locked());
                running_ = run;
                save_locked();
                changed = true;
            }
        } else if (reg == SIM_PMIC_RTC_ADJUST) {
            adjust_ = value & 0x7Fu;
        } else if (reg == SIM_PMIC_RTC_ALARM_CTL) {
            alarm_ctl_ = value & SIM_PMIC_RTC_CTL_ENABLE;
            changed = true;
        } else if (in(reg, SIM_PMIC_RTC_ALARM0, kRegCount)) {
            alarm_[reg - SIM_PMIC_RTC_ALARM0] = value;
            changed = true;
        } else if (in(reg, SIM_PMIC_RTC_LOAD0, kRegCount)) {
            load_[reg - SIM_PMIC_RTC_LOAD0] = value;
            // The highest byte commits the load, so it must be written last; the lower three only
            // wait in load_.
            if (reg == SIM_PMIC_RTC_LOAD0 + kRegCount - 1) {
                rebase_locked(uint64_t(le32(load_)) * kHz);
                save_locked();
                changed = true;
            }
        }
        // the count registers are read-only
    }
    if (changed && changed_) changed_();
}

bool PmicRtc::alarm_deadline(uint64_t *at) {
    std::lock_guard<std::mutex> g(mu_);
    if ((alarm_ctl_ & SIM_PMIC_RTC_CTL_ENABLE) == 0) return false;
    const uint64_t target = uint64_t(le32(alarm_)) * kHz, now = counts_locked();
    // An alarm already passed is due now, which also keeps target - now below from wrapping. With
    // the alarm at 100 s and the count at 97.5 s, the deadline is 48000000 counts ahead at 19.2
    // MHz.
    if (now >= target) {
        *at = sim_clock_now();
        return true;
    }
    if (!running_ || fault_ == SIM_RTC_FAULT_FROZEN) return false;
    *at = sim_clock_now() + (target - now);
    return true;
}
