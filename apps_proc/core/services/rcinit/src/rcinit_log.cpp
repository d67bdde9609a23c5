// Text of the framework's log lines for the host build.
#include <cstdio>

#include "rcinit_internal.h"

namespace rcinit_internal {

void log_text(const char *fmt, ...) {
    const rcinit_log_hook hook = g_rcinit.hook;
    if (!hook) return;
    char line[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    hook(line);
}

}  // namespace rcinit_internal

extern "C" void rcinit_log_hook_set(rcinit_log_hook hook) { rcinit_internal::g_rcinit.hook = hook; }
