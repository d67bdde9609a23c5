// The application helpers' log line.
#include "iotapp_log.h"

#include <stdarg.h>
#include <stdio.h>

#include "msg.h"
#include "ulog_core.h"
#include "ulog_front.h"
#include "zvrt_guard.h"

namespace {

// The text is formatted once on the caller's stack before the mutex is taken, which guards only
// the shared ULog handle.
constexpr uint32_t kLineMax = 512;
constexpr uint32_t kUlogSize = 4096;

struct LogState {
    zvrt::LazyMutex mu;
    ulog_handle ulog;
};
LogState g;

}  // namespace

extern "C" void iotapp_log(const char *file, int line, uint32_t level_mask, int, const char *format, ...) {
    char buf[kLineMax];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    const msg_const_type desc = {{uint16_t(line), uint16_t(MSG_SSID_DS), level_mask}, "%s", file};
    // The finished text goes in as the argument of "%s", so percent signs in it are not expanded
    // again.
    msg_sprintf(&desc, buf);
    if (level_mask == MSG_LVL_LOW) return;
    zvrt::MutexGuard lock(g.mu.get());
    // A line skips the ULog only if no handle results; the next one tries again.
    if (g.ulog == nullptr &&
        ulog_core_log_create(&g.ulog, "IOTAPP_INFO", kUlogSize, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS) != ULOG_SUCCESS &&
        g.ulog == nullptr)
        return;
    ulog_realtime_string(g.ulog, buf);
}

void iotapp_log_forget() { g = LogState{}; }
