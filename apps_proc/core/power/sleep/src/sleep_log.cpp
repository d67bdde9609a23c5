// The five sleep logs.
#include "sleep_log.h"

#include "ulog_core.h"

namespace sleep_fw {

namespace {

// Creates the sleep logs from a fixed table and hands out their handles by index. The table's
// order must match the index constants in the header. log_init fills g_logs, and log() drops a
// message whose handle is null.
struct LogDef {
    const char *name;
    const char *header;
    uint32_t bytes;
};
constexpr LogDef kLogs[kLogCount] = {
    {"Sleep WarningError", "Content-Type: text/dyn-sleep-log-1.0; title=:Sleep WarningError", 256},
    {"Sleep Requests", "Content-Type: text/dyn-sleep-log-1.0; title=:Sleep Requests", 1024},
    {"Sleep Info", "Content-Type: text/dyn-sleep-log-1.0; title=:Sleep Info", 4096},
    {"Sleep Profiling", "Content-Type: text/dyn-sleep-log-1.0; title=:Sleep Profiling", 4096},
    {"Sleep Debug", "Content-Type: text/dyn-sleep-log-1.0; title=:Sleep Debug", 1024},
};

ulog_handle g_logs[kLogCount];

}  // namespace

void log_init(uint32_t level) {
    for (uint32_t i = 0; i < kLogCount; ++i) {
        g_logs[i] = nullptr;
        // Level 2 creates logs 0 to 2 and leaves 3 and 4 null.
        if (i > level) continue;
        ulog_handle h = nullptr;
        const ULogResult rc = ulog_core_log_create(&h, kLogs[i].name, kLogs[i].bytes, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS);
        if (rc == ULOG_SUCCESS) ulog_core_set_header(h, kLogs[i].header);
        // A log that exists already is used as it is, without setting its header again.
        if (rc == ULOG_SUCCESS || rc == ULOG_ERR_EXISTS) g_logs[i] = h;
    }
}

ulog_handle log_handle(uint32_t index) { return index < kLogCount ? g_logs[index] : nullptr; }

}  // namespace sleep_fw
