// The thermal engine's four logs, made on first use.
#include <stdarg.h>
#include <stdio.h>

#include "thermal.h"
#include "ulog_core.h"
#include "ulog_front.h"
#include "zvrt_guard.h"

namespace {

struct LogRow {
    const char *name;
    uint32_t size;
};
constexpr LogRow kLogs[] = {
    {"therm WarningError", 4096}, {"therm Info", 2048}, {"therm Debug", 2048}, {"therm Stats", 2048}};

struct LogState {
    zvrt::LazyMutex lock;
    ulog_handle handles[4];
};
LogState g_log;

ulog_handle log_for(int level) {
    zvrt::MutexGuard guard(g_log.lock.get());
    ulog_handle &h = g_log.handles[level];
    if (h == nullptr) {
        ulog_handle made = nullptr;
        const ULogResult r =
            ulog_core_log_create(&made, kLogs[level].name, kLogs[level].size, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS);
        if (made == nullptr) return nullptr;
        // A log left by an earlier start is taken as it is.
        if (r == 0) {
            char header[96];
            snprintf(header, sizeof header, "Content-Type: text/tagged-log-1.0; title=%s", kLogs[level].name);
            ulog_core_set_header(made, header);
        }
        h = made;
    }
    return h;
}

}  // namespace

extern "C" void therm_log_set_level(int level) {
    for (int i = 0; i <= level && i < 4; ++i) log_for(i);
}

extern "C" void therm_log_print(int level, uint32_t arg_count, const char *format, ...) {
    if (level < 0 || level > 3 || format == nullptr) return;
    ulog_handle h = log_for(level);
    if (h == nullptr) return;
    (void)arg_count;
    // Names come from the file and the managers' heaps, which a log reader
    // cannot follow later: the record keeps the finished text.
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    ulog_realtime_string(h, text);
}

// A test's new chip: the logs and the mutex went with the old one.
extern "C" void therm_log_forget(void) { g_log = LogState{}; }
