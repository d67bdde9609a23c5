// apps.ctl "rtc": the PMIC's battery-backed clock, shown or set as a UTC
// date and time.
#include "ctl_rtc.h"

#include <stdio.h>
#include <time.h>

#include "sim_chip.h"
#include "sim_rtc.h"

// Turns UTC text into seconds counted from SIM_RTC_EPOCH_UNIX and back, and serves the command
// that shows or sets the clock. A set request passes through rtc_parse to sim_rtc_set; both forms
// then read the clock again and print it with rtc_format, so the answer is what the clock holds
// and not an echo of the argument.
bool rtc_parse(const std::string &text, uint32_t *seconds) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char end = 0;
    // The final %c catches trailing text: a full date and time converts six fields, while one
    // ending in "Z" converts seven and is refused.
    if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &end) != 6) return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
        return false;
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    const time_t unix_time = timegm(&t);
    // A day past the month's end comes back as another date.
    if (t.tm_mday != d || t.tm_mon != mo - 1) return false;
    // Checked before the narrowing cast: the epoch itself gives 0, and an offset above 32 bits
    // would wrap to a wrong date.
    if (unix_time < time_t(SIM_RTC_EPOCH_UNIX) || unix_time - SIM_RTC_EPOCH_UNIX > 0xFFFFFFFFll) return false;
    *seconds = uint32_t(unix_time - SIM_RTC_EPOCH_UNIX);
    return true;
}

std::string rtc_format(uint32_t seconds) {
    const time_t unix_time = time_t(seconds) + SIM_RTC_EPOCH_UNIX;
    tm t{};
    gmtime_r(&unix_time, &t);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &t);
    return b;
}

void add_rtc_commands(SimControlSocket &ctl) {
    ctl.add("rtc", "rtc [YYYY-MM-DDTHH:MM:SS]: show or set the PMIC's battery-backed clock (UTC)",
            [](const std::string &args, std::string &out) {
                if (!args.empty()) {
                    uint32_t s = 0;
                    if (!rtc_parse(args, &s)) {
                        out = "usage: rtc [YYYY-MM-DDTHH:MM:SS] (UTC, from 1980-01-06T00:00:00)\n";
                        return false;
                    }
                    sim_rtc_set(s);
                }
                int running = 0;
                const uint32_t now = sim_rtc_get(&running);
                out += "rtc " + rtc_format(now) + (running ? "" : " stopped") + "\n";
                return true;
            });
}
