// The real-time clock: its driver (the seconds count, the trim and the
// alarm in the PMIC's registers) and the calendar layer over it, with the
// 12-hour display form.
#include "pm_internal.h"

namespace pmic {

namespace {

// Registers, offsets from the clock's block; the alarm's block follows it.
constexpr uint32_t kWrite = 0x40, kAdjust = 0x44, kEnableReg = 0x46, kRead = 0x48, kAlarm = 0x140,
                   kAlarmEnable = 0x146;
// Bit 7 switches the clock in kEnableReg and the alarm in kAlarmEnable, while the trim takes the
// low seven bits of its own register, 0..127.
constexpr uint8_t kEnable = 0x80, kAdjustMask = 0x7F;
// Goes into the alarm's top byte, which puts the alarm at 4278190080 seconds or later whatever the
// lower three bytes hold.
constexpr uint8_t kAlarmClear = 0xFF;
// A count read while it ticks can mix two seconds: read until two reads in
// a row agree, at most this many more.
constexpr uint32_t kMoreReads = 10;
// pm_rtc_alarm_disable leaves the hardware alone on this model.
constexpr uint32_t kModel36 = 36;

// One record per PMIC. A zeroed record means no clock there, and comm points into g.comms, which
// must outlive the record.
struct Driver {
    bool present;
    const Comm *comm;
    uint32_t base;
    uint32_t model;
};
Driver d[PM_MAX_PMICS];

// Must differ from both display modes, or display_mode would refuse a mode that had been set.
constexpr uint8_t kModeNotSet = 2;
// State of the calendar layer, which works only on the clock of PMIC 0.
struct App {
    bool initialised;
    uint8_t display;
    // Set when rtc_init finds the clock halted, and also by pm_rtc_power_down_prepare.
    bool stopped_at_start;
};
App a;

// Calendar constants: the clock's epoch is five days after the start of
// the four-year cycle that begins with the leap year 1980.
constexpr uint32_t kBaseYear = 1980, kMaxYear = 2099;
// A cycle is 366 + 3 * 365 = 1461 days, and the offset is 5 * 86400 seconds, so a count of 0 is
// midnight on 6 January 1980.
constexpr uint32_t kDaysPerCycle = 1461, kSecsPerDay = 86400, kEpochOffset = 432000;
// Days before each month, so month m starts at entry m - 1. The thirteenth entry is the length of
// the year and ends the month search at 12.
constexpr uint16_t kLeapMonths[13] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};
constexpr uint16_t kMonths[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
// Days before each year of a cycle, with the leap year first.
constexpr uint16_t kYears[5] = {0, 366, 731, 1096, 1461};

// The registers hold the count lowest byte first. The casts come before the shifts because a plain
// uint8_t would be promoted to int, and a shift by 24 could reach its sign bit.
uint32_t le32(const uint8_t (&b)[4]) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void put_le32(uint8_t (&b)[4], uint32_t v) {
    for (uint32_t i = 0; i < 4; ++i) b[i] = uint8_t(v >> (8 * i));
}

// The range test must come before the index. Null stands both for a PMIC number out of range and
// for a PMIC without a clock, and callers report either as not supported.
const Driver *driver(uint32_t pmic) { return pmic < PM_MAX_PMICS && d[pmic].present ? &d[pmic] : nullptr; }

pm_err_flag_type rd(const Driver *r, uint32_t off, uint32_t n, uint8_t *v) {
    return pm_comm_read_byte_array(r->comm->slave_id, r->base + off, n, v, 0);
}
pm_err_flag_type wr(const Driver *r, uint32_t off, uint32_t n, const uint8_t *v) {
    return pm_comm_write_byte_array(r->comm->slave_id, r->base + off, n, v, 0);
}
pm_err_flag_type wr_mask(const Driver *r, uint32_t off, uint8_t mask, uint8_t v) {
    return pm_comm_write_byte_mask(r->comm->slave_id, r->base + off, mask, v, 0);
}

// Hands the code back unchanged, so a caller can log and return in one expression. The format must
// take exactly one integer, the error code.
pm_err_flag_type logged(const char *fmt, pm_err_flag_type r) {
    if (r != PM_ERR_FLAG_SUCCESS) log(fmt, r);
    return r;
}

// 24-hour to the 12-hour form: 12 midnight, 1..11 morning, 32 noon, 21..31
// the afternoon hours (hour + 8).
uint16_t to_12h(uint16_t h) {
    if (h == 0) return 12;
    if (h == 12) return 32;
    // 13 becomes 21 and 23 becomes 31. Noon has to be taken out above, or it would leave here as
    // 12, which means midnight.
    return h > 12 ? uint16_t(h + 8) : h;
}
uint16_t to_24h(uint16_t h) {
    if (h == 12) return 0;
    if (h == 32) return 12;
    return h > 20 ? uint16_t(h - 8) : h;
}

// The current display mode, or 31 while it is not set.
pm_err_flag_type display_mode(uint8_t *mode) {
    if (a.display == kModeNotSet) return PM_ERR_FLAG_RTC_DISPLAY_NOT_SET;
    *mode = a.display;
    return PM_ERR_FLAG_SUCCESS;
}

// The calendar records of the clock and the alarm in the display mode:
// read, or validated and written.
pm_err_flag_type rw_record(uint32_t cmd, time_julian *rec, pm_err_flag_type bad_record,
                           pm_err_flag_type (*get)(uint32_t *), pm_err_flag_type (*set)(uint32_t)) {
    // Shared by clock and alarm: get and set choose the target, and bad_record is the code for the
    // caller's own parameter position. Nothing is read or written until a display mode has been
    // set, because the hour would have no defined meaning.
    uint8_t mode = 0;
    pm_err_flag_type r = display_mode(&mode);
    if (r != PM_ERR_FLAG_SUCCESS) return r;
    if (cmd == PM_RTC_GET_CMD) {
        uint32_t secs = 0;
        r = get(&secs);
        if (r != PM_ERR_FLAG_SUCCESS) return r;
        pm_rtc_app_rtc_secs_to_julian(secs, rec);
        // The conversion yields hours 0..23, so only the 12-hour mode needs a change.
        if (mode == PM_RTC_12HR_MODE) rec->hour = to_12h(rec->hour);
        return PM_ERR_FLAG_SUCCESS;
    }
    // Whatever is not a get is treated as a set, so callers must filter cmd first. The check runs
    // on the hour as displayed, because to_24h passes bad hours through instead of rejecting them.
    if (!pm_rtc_julian_check(mode, rec)) return bad_record;
    // Work on a copy, so the caller's record keeps its displayed hour.
    time_julian j = *rec;
    if (mode == PM_RTC_12HR_MODE) j.hour = to_24h(j.hour);
    uint32_t secs = 0;
    if (pm_rtc_julian_to_secs(&j, &secs) != PM_ERR_FLAG_SUCCESS) return bad_record;
    return set(secs);
}

// These adapters fix the PMIC and the alarm at 0 to fit the pointers rw_record takes. Setting the
// time goes through pm_rtc_start, so it also starts a halted clock.
pm_err_flag_type get_time0(uint32_t *secs) { return pm_dev_hal_rtc_get_time(0, secs); }
pm_err_flag_type set_time0(uint32_t secs) { return pm_rtc_start(0, secs); }
pm_err_flag_type get_alarm0(uint32_t *secs) { return pm_dev_hal_rtc_alarm_get_time(0, 0, secs); }
pm_err_flag_type set_alarm0(uint32_t secs) { return pm_dev_hal_rtc_alarm_set_time(0, 0, secs); }

}  // namespace

// The clock's peripherals the scan found get a driver record on their
// PMIC, and the calendar layer then reads the clock once.
void rtc_init() {
    for (uint32_t n = 0; n < g.found_count; ++n) {
        const Found &f = g.found[n];
        // Two slave ids belong to one PMIC: ids 2 and 3 both give PMIC 1.
        const uint32_t pmic = f.slave_id / 2;
        // The first clock found on a PMIC keeps the record, and later ones are skipped. The range
        // test guards the index into d.
        if (f.type != 7 || pmic >= PM_MAX_PMICS || d[pmic].present) continue;
        const uint32_t *base = pm_target_information_get_common_info(PM_PROP_RTC_BASE);
        const uint32_t model = pm_target_information_get_periph_count_info(PM_PROP_RTC_MODEL, pmic);
        // A clock where the configuration has none is left without a driver.
        if (base == nullptr || model == 0) {
            log("PMIC: RTC on PMIC %d has no configuration", pmic);
            continue;
        }
        d[pmic] = Driver{true, &g.comms[f.slave_id], *base, model};
    }
    a = App{};
    a.display = kModeNotSet;
    uint32_t secs = 0;
    // Must follow the loop, since the read needs the driver record of PMIC 0. Only a halted clock
    // sets the flag; a missing driver or a failed read leaves it false.
    if (pm_dev_hal_rtc_get_time(0, &secs) == PM_ERR_FLAG_RTC_HALTED) a.stopped_at_start = true;
    // Set even when PMIC 0 has no clock; calls that reach the hardware then fail at the driver
    // lookup.
    a.initialised = true;
}

// Afterwards driver() finds nothing and the calendar calls answer not supported until rtc_init
// runs again.
void rtc_forget() {
    for (Driver &r : d) r = Driver{};
    a = App{};
}

}  // namespace pmic

using namespace pmic;

extern "C" {

/* ---- driver -------------------------------------------------------------- */

pm_err_flag_type pm_rtc_start(uint32_t pmic, uint32_t secs) {
    const Driver *r = driver(pmic);
    if (r == nullptr) return logged("ERROR: pm_rtc_start: error = %d", PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
    uint8_t b[4];
    put_le32(b, secs);
    // The clock is halted while its four bytes change and enabled again only after they are
    // written. The first failure skips the remaining steps, so a failed count write leaves the
    // clock halted.
    pm_err_flag_type e = wr_mask(r, kEnableReg, kEnable, 0);
    if (e == PM_ERR_FLAG_SUCCESS) e = wr(r, kWrite, 4, b);
    if (e == PM_ERR_FLAG_SUCCESS) e = wr_mask(r, kEnableReg, kEnable, kEnable);
    return logged("ERROR: pm_rtc_start: error = %d", e);
}

pm_err_flag_type pm_rtc_stop(uint32_t pmic) {
    const Driver *r = driver(pmic);
    if (r == nullptr) return logged("ERROR: pm_rtc_stop: error = %d", PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
    return logged("ERROR: pm_rtc_stop: error = %d", wr_mask(r, kEnableReg, kEnable, 0));
}

pm_err_flag_type pm_dev_hal_rtc_get_time(uint32_t pmic, uint32_t *secs) {
    const Driver *r = driver(pmic);
    if (r == nullptr) return logged("ERROR: pm_dev_hal_rtc_get_time: error = %d", PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
    if (secs == nullptr) {
        log("ERROR: pm_dev_hal_rtc_get_time: error = %d, pmic=%d, time_ptr=0x%x", PM_ERR_FLAG_RTC_INVALID_ARG, pmic, 0);
        return PM_ERR_FLAG_RTC_INVALID_ARG;
    }
    uint8_t en = 0;
    pm_err_flag_type e = rd(r, kEnableReg, 1, &en);
    if (e != PM_ERR_FLAG_SUCCESS) return logged("ERROR: pm_dev_hal_rtc_get_time: error = %d", e);
    // A halted clock is reported without a log line, and *secs is left untouched.
    if ((en & kEnable) == 0) return PM_ERR_FLAG_RTC_HALTED;
    uint8_t b[4] = {};
    e = rd(r, kRead, 4, b);
    uint32_t prev = le32(b);
    // Each mismatch makes the newer read the reference. If the count goes from 0x0FF to 0x100
    // during a read, a mixed 0x1FF may come back; the next read differs from it, and 0x100 is
    // accepted once seen twice running. That allows eleven reads in all.
    for (uint32_t i = 0; e == PM_ERR_FLAG_SUCCESS && i < kMoreReads; ++i) {
        e = rd(r, kRead, 4, b);
        if (e != PM_ERR_FLAG_SUCCESS) break;
        if (le32(b) == prev) {
            *secs = prev;
            return PM_ERR_FLAG_SUCCESS;
        }
        prev = le32(b);
    }
    *secs = 0;
    // With no bus error, getting here means no two neighbouring reads agreed, which is reported as
    // a bad read. *secs is 0 in both cases.
    return logged("ERROR: pm_dev_hal_rtc_get_time: error = %d", e != PM_ERR_FLAG_SUCCESS ? e : PM_ERR_FLAG_RTC_BAD_READ);
}

pm_err_flag_type pm_rtc_set_time_adjust(uint32_t pmic, uint32_t value) {
    const Driver *r = driver(pmic);
    if (r == nullptr) return logged("ERROR: pm_rtc_set_time_adjust: error = %d", PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
    // The raw register value, 0..127. pmapp_rtc_set_time_adjust maps its own scale onto it.
    if (value > kAdjustMask) {
        log("ERROR: pm_rtc_set_time_adjust: error = %d, pmic=%d, time_adjust=0x%x", PM_ERR_FLAG_RTC_INVALID_ARG, pmic,
            value);
        return PM_ERR_FLAG_RTC_INVALID_ARG;
    }
    return logged("ERROR: pm_rtc_set_time_adjust: error = %d", wr_mask(r, kAdjust, kAdjustMask, uint8_t(value)));
}

pm_err_flag_type pm_rtc_get_time_adjust(uint32_t pmic, uint8_t *value) {
    const Driver *r = driver(pmic);
    if (r == nullptr) return logged("ERROR: pm_rtc_get_time_adjust: error = %d", PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
    if (value == nullptr) {
        log("ERROR: pm_rtc_get_time_adjust: error = %d, pmic=%d, time_adjust=0x%x", PM_ERR_FLAG_RTC_INVALID_ARG, pmic,
            0);
        return PM_ERR_FLAG_RTC_INVALID_ARG;
    }
    uint8_t v = 0;
    const pm_err_flag_type e = rd(r, kAdjust, 1, &v);
    // The caller's value changes only on success, and bit 7 is dropped because it is not part of
    // the trim.
    if (e == PM_ERR_FLAG_SUCCESS) *value = uint8_t(v & kAdjustMask);
    return logged("ERROR: pm_rtc_get_time_adjust: error = %d", e);
}

pm_err_flag_type pm_dev_hal_rtc_alarm_set_time(uint32_t pmic, uint32_t alarm, uint32_t secs) {
    const Driver *r = driver(pmic);
    if (r == nullptr) return logged("ERROR: pm_rtc_alarm_set_time: error = %d", PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
    if (alarm != 0) return logged("ERROR: pm_rtc_alarm_set_time: error = %d", PM_ERR_FLAG_INVALID_PARAMETER);
    // The top byte first: a half-written alarm must not lie in the past.
    const uint8_t clear = kAlarmClear;
    uint8_t b[4];
    put_le32(b, secs);
    pm_err_flag_type e = wr(r, kAlarm + 3, 1, &clear);
    if (e == PM_ERR_FLAG_SUCCESS) e = wr(r, kAlarm, 4, b);
    // Enabled last, once the whole new time is in place.
    if (e == PM_ERR_FLAG_SUCCESS) e = wr_mask(r, kAlarmEnable, kEnable, kEnable);
    return logged("ERROR: pm_rtc_alarm_set_time: error = %d", e);
}

pm_err_flag_type pm_dev_hal_rtc_alarm_get_time(uint32_t pmic, uint32_t alarm, uint32_t *secs) {
    const Driver *r = driver(pmic);
    if (r == nullptr) return logged("ERROR: pm_rtc_alarm_get_time: error = %d", PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
    if (alarm != 0) return logged("ERROR: pm_rtc_alarm_get_time: error = %d", PM_ERR_FLAG_INVALID_PARAMETER);
    if (secs == nullptr) return logged("ERROR: pm_rtc_alarm_get_time: error = %d", PM_ERR_FLAG_PAR2_OUT_OF_RANGE);
    uint8_t b[4] = {};
    // One read will do, as the alarm value does not tick. After a disable the top byte reads 0xFF:
    // 0x12345678 comes back as 0xFF345678.
    const pm_err_flag_type e = rd(r, kAlarm, 4, b);
    if (e == PM_ERR_FLAG_SUCCESS) *secs = le32(b);
    return logged("ERROR: pm_rtc_alarm_get_time: error = %d", e);
}

pm_err_flag_type pm_dev_hal_rtc_alarm_disable(uint32_t pmic, uint32_t alarm) {
    const Driver *r = driver(pmic);
    if (r == nullptr) return logged("ERROR: pm_rtc_alarm_disable: error = %d", PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
    if (alarm != 0) return logged("ERROR: pm_rtc_alarm_disable: error = %d", PM_ERR_FLAG_INVALID_PARAMETER);
    const uint8_t clear = kAlarmClear;
    // Switched off before the top byte is overwritten, the reverse of the order used for setting.
    pm_err_flag_type e = wr_mask(r, kAlarmEnable, kEnable, 0);
    if (e == PM_ERR_FLAG_SUCCESS) e = wr(r, kAlarm + 3, 1, &clear);
    return logged("ERROR: pm_rtc_alarm_disable: error = %d", e);
}

/* ---- calendar layer ------------------------------------------------------ */

pm_err_flag_type pm_get_rtc_display_mode(uint8_t *mode) {
    if (!a.initialised) return PM_ERR_FLAG_FEATURE_NOT_SUPPORTED;
    if (mode == nullptr) return PM_ERR_FLAG_INVALID_PARAMETER;
    return logged("ERROR: pm_get_rtc_display_mode: error=%d", display_mode(mode));
}

pm_err_flag_type pm_set_rtc_display_mode(uint32_t mode) {
    if (!a.initialised) return PM_ERR_FLAG_FEATURE_NOT_SUPPORTED;
    if (mode != PM_RTC_12HR_MODE && mode != PM_RTC_24HR_MODE)
        return logged("ERROR: pm_set_rtc_display_mode: error=%d", PM_ERR_FLAG_INVALID_PARAMETER);
    // Needed before pm_rtc_rw_cmd or pm_rtc_alarm_rw_cmd will work; rtc_init and rtc_forget drop
    // it.
    a.display = uint8_t(mode);
    return PM_ERR_FLAG_SUCCESS;
}

pm_err_flag_type pm_rtc_rw_cmd(uint32_t cmd, time_julian *julian) {
    if (!a.initialised) return PM_ERR_FLAG_FEATURE_NOT_SUPPORTED;
    if (cmd != PM_RTC_GET_CMD && cmd != PM_RTC_SET_CMD)
        return logged("ERROR: pm_rtc_rw_cmd: error=%d", PM_ERR_FLAG_INVALID_PARAMETER);
    // The record is the second parameter here, so a null record and one that fails the check give
    // the same code.
    if (julian == nullptr) return logged("ERROR: pm_rtc_rw_cmd: error=%d", PM_ERR_FLAG_PAR2_OUT_OF_RANGE);
    return logged("ERROR: pm_rtc_rw_cmd: error=%d",
                  rw_record(cmd, julian, PM_ERR_FLAG_PAR2_OUT_OF_RANGE, get_time0, set_time0));
}

pm_err_flag_type pm_rtc_alarm_rw_cmd(uint32_t cmd, uint32_t alarm_id, time_julian *julian) {
    if (!a.initialised) return PM_ERR_FLAG_FEATURE_NOT_SUPPORTED;
    if (cmd != PM_RTC_GET_CMD && cmd != PM_RTC_SET_CMD)
        return logged("ERROR: pm_rtc_alarm_rw_cmd: error=%d", PM_ERR_FLAG_INVALID_PARAMETER);
    // The alarm id is the second parameter and the record the third, hence the different codes.
    if (alarm_id != PM_RTC_ALARM_ID) return logged("ERROR: pm_rtc_alarm_rw_cmd: error=%d", PM_ERR_FLAG_PAR2_OUT_OF_RANGE);
    if (julian == nullptr) return logged("ERROR: pm_rtc_alarm_rw_cmd: error=%d", PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
    return logged("ERROR: pm_rtc_alarm_rw_cmd: error=%d",
                  rw_record(cmd, julian, PM_ERR_FLAG_PAR3_OUT_OF_RANGE, get_alarm0, set_alarm0));
}

pm_err_flag_type pm_rtc_alarm_disable(uint32_t disable) {
    if (!a.initialised) return PM_ERR_FLAG_FEATURE_NOT_SUPPORTED;
    if (disable > 1) return logged("ERROR: pm_rtc_alarm_disable: error=%d", PM_ERR_FLAG_INVALID_PARAMETER);
    // 0 is accepted but does not enable the alarm again; setting an alarm time does that. Model 36
    // reports success with its alarm untouched.
    if (disable == 0 || pm_get_pmic_model(0) == kModel36) return PM_ERR_FLAG_SUCCESS;
    return logged("ERROR: pm_rtc_alarm_disable: error=%d", pm_dev_hal_rtc_alarm_disable(0, 0));
}

pm_err_flag_type pm_rtc_stopped_at_start(uint8_t *stopped) {
    if (!a.initialised) return PM_ERR_FLAG_FEATURE_NOT_SUPPORTED;
    if (stopped == nullptr) return PM_ERR_FLAG_INVALID_PARAMETER;
    *stopped = a.stopped_at_start ? 1 : 0;
    return PM_ERR_FLAG_SUCCESS;
}

uint32_t pm_rtc_power_down_prepare(void) {
    // The result is dropped, so a failed disable does not change the answer of 1.
    pm_rtc_alarm_disable(1);
    a.stopped_at_start = true;
    return 1;
}

pm_err_flag_type pm_rtc_alarm_status(uint8_t *status) {
    if (status == nullptr) return PM_ERR_FLAG_NULL_POINTER;
    const Driver *r = driver(0);
    if (r == nullptr) return PM_ERR_FLAG_FEATURE_NOT_SUPPORTED;
    uint8_t en = 0;
    const pm_err_flag_type e = rd(r, kAlarmEnable, 1, &en);
    if (e != PM_ERR_FLAG_SUCCESS) return e;
    // Bit 7 is never 2: this can only answer 0.
    *status = (en & kEnable) == 2 ? 1 : 0;
    return PM_ERR_FLAG_SUCCESS;
}

pm_err_flag_type pm_rtc_enable(uint32_t enable) {
    if (!a.initialised || driver(0) == nullptr) return PM_ERR_FLAG_FEATURE_NOT_SUPPORTED;
    // Flips the enable bit and keeps the count, unlike pm_rtc_start, which loads a new one. Any
    // nonzero value enables.
    return logged("ERROR: pm_rtc_enable: error=%d", wr_mask(driver(0), kEnableReg, kEnable, enable != 0 ? kEnable : 0));
}

pm_err_flag_type pm_rtc_app_rtc_secs_to_julian(uint32_t secs, pm_rtc_time *julian) {
    if (julian == nullptr) return PM_ERR_FLAG_INVALID_PARAMETER;
    // 64 bits, because a count near the top of the 32-bit range would wrap when the offset is
    // added.
    const uint64_t s = uint64_t(secs) + kEpochOffset;
    julian->second = uint16_t(s % 60);
    julian->minute = uint16_t(s / 60 % 60);
    julian->hour = uint16_t(s / 3600 % 24);
    const uint64_t days = s / kSecsPerDay;
    // Day within the cycle, 0..1460. Day 400 is not below 366, so i stops at 1 and 34 days remain;
    // they lie between 31 and 59, so the result is 4 February 1981.
    uint32_t r = uint32_t(days % kDaysPerCycle);
    // Searches from the last year of the cycle downwards; the 0 in kYears[0] stops it at the leap
    // year.
    uint32_t i = 3;
    while (r < kYears[i]) --i;
    r -= kYears[i];
    julian->year = uint16_t(kBaseYear + 4 * (days / kDaysPerCycle) + i);
    const uint16_t *table = i == 0 ? kLeapMonths : kMonths;
    uint32_t m = 1;
    while (r >= table[m]) ++m;
    julian->month = uint16_t(m);
    // Day numbers start at 1 while r counts from 0.
    julian->day = uint16_t(r - table[m - 1] + 1);
    // The weekday is not worked out; 0 is a value pm_rtc_julian_check accepts.
    julian->day_of_week = 0;
    return PM_ERR_FLAG_SUCCESS;
}

// A record the conversion cannot take (a month outside 1..12, a time before
// the clock's epoch or past its count) gives 15 rather than a wrapped count.
pm_err_flag_type pm_rtc_julian_to_secs(const pm_rtc_time *j, uint32_t *secs) {
    if (j == nullptr || secs == nullptr) return PM_ERR_FLAG_INVALID_PARAMETER;
    // Year and month are tested because they drive the subtraction and the table index. The other
    // fields are only added up, so 31 April counts as 1 May.
    if (j->year < kBaseYear || j->month < 1 || j->month > 12) return PM_ERR_FLAG_INVALID_PARAMETER;
    const uint32_t y = j->year;
    // For 1 March 2000 this is 5 cycles, 7305 days, plus 60 from the leap table, 7365. Adding the
    // day and taking off the epoch's five days and one more leaves 7360 days, or 635904000
    // seconds.
    const int64_t days = int64_t(kDaysPerCycle) * ((y - kBaseYear) / 4) +
                         (y % 4 == 0 ? kLeapMonths[j->month - 1] : kYears[y % 4] + kMonths[j->month - 1]);
    // The extra day comes off because j->day starts at 1. The sum is signed, so 1 January 1980
    // gives -432000 and is refused below instead of wrapping.
    const int64_t s = int64_t(j->second) + 60 * int64_t(j->minute) + 3600 * int64_t(j->hour) +
                      int64_t(kSecsPerDay) * (days + j->day) - kEpochOffset - kSecsPerDay;
    if (s < 0 || s > int64_t(UINT32_MAX)) return PM_ERR_FLAG_INVALID_PARAMETER;
    *secs = uint32_t(s);
    return PM_ERR_FLAG_SUCCESS;
}

// The time service's check of a record in a display mode: a real date
// from the clock's epoch to the end of 2099 (the four-year cycle does not
// hold at 2100).
uint32_t pm_rtc_julian_check(uint32_t mode, const time_julian *j) {
    static constexpr uint16_t kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (j == nullptr || (mode != PM_RTC_12HR_MODE && mode != PM_RTC_24HR_MODE)) return 0;
    // The month must be in range before it indexes kDaysInMonth.
    if (j->year < kBaseYear || j->year > kMaxYear || j->month < 1 || j->month > 12 || j->day < 1) return 0;
    // Division by four is the whole leap rule for the years let through, since 2000 was a leap
    // year.
    const uint16_t days = kDaysInMonth[j->month - 1] + (j->month == 2 && j->year % 4 == 0 ? 1 : 0);
    if (j->day > days || j->minute > 59 || j->second > 59 || j->day_of_week > 6) return 0;
    // In 12-hour mode the valid hours are 1..12 and 21..32, with a gap at 13..20.
    if (mode == PM_RTC_24HR_MODE ? j->hour > 23 : (j->hour < 1 || j->hour > 32 || (j->hour > 12 && j->hour < 21)))
        return 0;
    // 1 to 5 January 1980 lie before a count of 0.
    if (j->year == kBaseYear && j->month == 1 && j->day < 6) return 0;
    return 1;
}

pm_err_flag_type pmapp_rtc_set_time_adjust(uint32_t value) {
    if (value > kAdjustMask) return PM_ERR_FLAG_INVALID_PARAMETER;
    // 0..63 become 64..127, and 64..127 become 64 down to 1, so register value 0 is never written
    // from here. Both 0 and 64 map to 64, which reads back as 0.
    return pm_rtc_set_time_adjust(0, value > 63 ? 128 - value : value + 64);
}

pm_err_flag_type pmapp_rtc_get_time_adjust(uint8_t *value) {
    if (value == nullptr) return PM_ERR_FLAG_INVALID_PARAMETER;
    uint8_t v = 0;
    const pm_err_flag_type e = pm_rtc_get_time_adjust(0, &v);
    if (e != PM_ERR_FLAG_SUCCESS) return e;
    // A register value of 0 would give 128, outside the 0..127 scale, so it is read as 1 and
    // reported as 127.
    if (v == 0) v = 1;
    *value = uint8_t(v > 63 ? v - 64 : 128 - v);
    return PM_ERR_FLAG_SUCCESS;
}

}  // extern "C"
