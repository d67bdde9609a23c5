// The PMIC's battery-backed real-time clock: whole seconds since
// 1980-01-06 00:00:00 UTC, counted with the chip's counter, kept in the run
// directory so that it runs on across restarts of the image.
#pragma once

#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>

class PmicRtc {
public:
    // Takes the clock from DIR/rtc (advanced by the host's clock for the
    // time the image was down), or starts it at the host's UTC time and
    // keeps it there; without a directory it starts at the host's UTC time
    // and is not kept.
    void attach(const char *run_dir);
    uint32_t seconds();
    bool running();
    // Loads the count; the second starts afresh.
    void set(uint32_t seconds);
    void set_running(bool running);
    // A test's fault (SIM_RTC_FAULT_*).
    void set_fault(int fault);
    // The PMIC's registers of the clock and its alarm (offset / 4 of the
    // window).
    bool owns(uint32_t reg) const;
    uint32_t read(uint32_t reg);
    void write(uint32_t reg, uint8_t value);
    // The alarm: when enabled, the chip's counter value at which the count
    // reaches it (now when it already has; false while it is off or the
    // clock is stopped short of it).
    bool alarm_deadline(uint64_t *at);
    // Called, outside the clock's lock, whenever the count, its running or
    // the alarm changed (the alarm's deadline moves).
    void on_change(std::function<void()> fn) { changed_ = std::move(fn); }

private:
    void load_kept(const char *run_dir);
    // Counter counts of the clock: seconds x 19.2 MHz plus the second's part.
    uint64_t counts_locked();
    void rebase_locked(uint64_t counts);
    void save_locked();
    std::mutex mu_;
    std::string path_;
    uint64_t base_counts_ = 0;   // the clock at base_now_
    uint64_t base_now_ = 0;      // the chip's counter then
    bool running_ = true;
    uint8_t load_[4] = {};
    uint8_t adjust_ = 0;
    int fault_ = 0;
    uint8_t alarm_[4] = {};
    uint8_t alarm_ctl_ = 0;
    std::function<void()> changed_;
};
