/*
 * Formats a timer message into a bounded stack buffer and passes it to the one installed hook,
 * dropping it when none is set.
 */
#include "timer_log.h"

#include <cstdarg>

#include "blv_print.h"

namespace timer_impl {

namespace {
timer_f3_hook g_hook;
}

void timer_f3_hook_set(timer_f3_hook hook) { g_hook = hook; }

void timer_f3(uint32_t level, const char *fmt, ...) {
    timer_f3_hook hook = g_hook;
    if (hook == nullptr) return;
    char text[160];
    va_list ap;
    va_start(ap, fmt);
    blv_vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The text lives in this stack frame, so a hook that keeps it must copy it.
    hook(level, text);
}

}  // namespace timer_impl
