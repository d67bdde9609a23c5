// The driver's log: the real-time ULog "BAM".
#include <stdarg.h>
#include <stdio.h>

#include "ulog_core.h"
#include "ulog_front.h"
#include "bam_internal.h"
#include "msg.h"

namespace bam_drv {

namespace {

// The log's writers take the argument count: the format's conversions
// ("%%" is none).
uint32_t argument_count(const char *format) {
    uint32_t n = 0;
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') continue;
        if (p[1] == '%') {
            ++p;
            continue;
        }
        ++n;
    }
    return n;
}

}  // namespace

bool log_open() {
    if (g.log != nullptr) return true;
    ulog_handle h = nullptr;
    // Failures may be logged from the interrupt handler.
    const ULogResult r = ulog_realtime_init(&h, "BAM", kLogSize, ULOG_ALLOC_DEFAULT, ULOG_LOCK_INT);
    if ((r != ULOG_SUCCESS && r != ULOG_ERR_EXISTS) || h == nullptr) return false;
    g.log = h;
    return true;
}

void log(uint32_t level, const char *format, ...) {
    if (level < kLogInfo) return;
    va_list ap;
    va_start(ap, format);
    if (g.log != nullptr) {
        uint32_t n = argument_count(format);
        if (n > ULOG_MAX_ARGS) n = ULOG_MAX_ARGS;
        ulog_realtime_vprintf(g.log, n, format, ap);
    } else {
        // Before the log exists the lines go out as F3 text.
        char text[160];
        vsnprintf(text, sizeof text, format, ap);
        MSG_LOG_SPRINTF(level >= kLogError ? MSG_LVL_ERROR : MSG_LVL_MED, "BAM: %s", text);
    }
    va_end(ap);
}

}  // namespace bam_drv
