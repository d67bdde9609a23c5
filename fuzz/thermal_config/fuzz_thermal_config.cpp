// The thermal engine's configuration file is text a host can write through
// the diagnostic file access: whatever it holds, the parser reads only the
// bytes given, writes only inside the settings it makes, keeps every name
// terminated within its field and every count within its table.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "thermal_config.h"

// The engine's logs need the kernel; here each message is only formatted,
// so that every format meets its arguments.
extern "C" void therm_log_print(int, uint32_t, const char *format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
}

namespace {

void check_name(const char *name) {
    if (memchr(name, '\0', THERM_NAME_LEN + 1) == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The file lands in a buffer of 2,048 bytes whose last byte is NUL.
    if (size > THERM_CONFIG_BUFFER - 1) size = THERM_CONFIG_BUFFER - 1;
    char *text = static_cast<char *>(malloc(size + 1));
    if (size != 0) memcpy(text, data, size);
    text[size] = '\0';
    const char *sensors[] = {"tsens_tz_sensor0", "tsens_tz_sensor4", "PA_THERM"};
    const char *devices[] = {"cpu", "modem", "vdd_restriction", "none"};
    thermal_setting_t s;
    init_settings(&s);
    thermal_monitor_init_data(&s, 6);
    const int r = parse_config_text(&s, text, static_cast<uint32_t>(size), sensors, 3, devices, 4);
    if (r != 0 && r != -14) abort();
    for (const setting_info *i = s.list; i != nullptr; i = i->next) {
        check_name(i->desc);
        check_name(i->sensor);
        if (i->algo_type < ALGO_IDX_UNSET || i->algo_type > SS_ALGO_TYPE) abort();
        const tm_setting &tm = i->tm;
        if (tm.num_thresholds > THERM_MAX_THRESHOLDS) abort();
        for (uint32_t l = 0; l < THERM_MAX_THRESHOLDS; ++l) {
            if (tm.t[l].num_actions > THERM_MAX_ACTIONS) abort();
            for (uint32_t a = 0; a < THERM_MAX_ACTIONS; ++a) check_name(tm.t[l].actions[a].device);
        }
        if (i->from_file && i->algo_type == MONITOR_ALGO_TYPE && tm.sampling_period_ms < THERM_MIN_SAMPLING) abort();
    }
    free_settings(&s);
    free(text);
    return 0;
}
