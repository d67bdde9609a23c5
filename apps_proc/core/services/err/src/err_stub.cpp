// TEMPORARY stand-in for the fatal-error service until its own issue lands:
// prints the reason line and aborts. Replaced by the real err component.
#include "err.h"

#include <cstdio>
#include <cstdlib>

extern "C" void err_fatal(const err_fatal_desc *desc, uint32_t v1, uint32_t v2, uint32_t v3) {
    std::fprintf(stderr, "%s:%u:Error Fatal, parameters: %d %d %d\n", desc->fname,
                 unsigned(desc->line), int(v1), int(v2), int(v3));
    std::abort();
}
