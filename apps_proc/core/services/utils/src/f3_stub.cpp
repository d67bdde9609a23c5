// TEMPORARY: see f3_stub.h.
#include "f3_stub.h"

#include <cstdarg>
#include <cstdio>

namespace utils_tmp {
namespace {
struct {
    char last[160];
    uint32_t count;
} g_f3;
}  // namespace

void msg_sprintf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 159 characters is cut and the terminator still written, so last stays a valid
    // string; each call overwrites the previous text.
    std::vsnprintf(g_f3.last, sizeof g_f3.last, fmt, ap);
    va_end(ap);
    ++g_f3.count;
}

const char *msg_last_text() { return g_f3.last; }
uint32_t msg_count() { return g_f3.count; }

}  // namespace utils_tmp
