// TEMPORARY: see blv_print_deps.h.
#include "blv_print_deps.h"

#include <cstring>
#include <string>

#include "sim_kernel.h"

namespace blv_tmp {
namespace {

struct Entry {
    std::string path, key;
    int value;
};

// The first cms_count entries of the array are in use; lookups do not go beyond them.
struct Deps {
    std::string uart;
    Entry cms[32];
    size_t cms_count;
};
Deps g_deps;

}  // namespace

int blv_uart_tx(const char *data, uint32_t length) {
    g_deps.uart.append(data, length);
    return int(length);
}

// On a miss *value is left untouched, so a default set by the caller survives.
int cms_get_int(const char *path, const char *key, int *value) {
    for (size_t i = 0; i < g_deps.cms_count; ++i) {
        if (g_deps.cms[i].path == path && g_deps.cms[i].key == key) {
            *value = g_deps.cms[i].value;
            return 0;
        }
    }
    return -1;
}

// A known path and key pair is overwritten in place, so no pair is stored twice. A new pair fails
// with -1 once all 32 entries are taken.
int cms_set_int(const char *path, const char *key, int value) {
    if (path == nullptr || key == nullptr) return -1;
    for (size_t i = 0; i < g_deps.cms_count; ++i) {
        if (g_deps.cms[i].path == path && g_deps.cms[i].key == key) {
            g_deps.cms[i].value = value;
            return 0;
        }
    }
    if (g_deps.cms_count == std::size(g_deps.cms)) return -1;
    g_deps.cms[g_deps.cms_count++] = {path, key, value};
    return 0;
}

void time_get_uptime_ms(uint64_t *ms) { *ms = sim_clock_now() / (SIM_COUNTS_PER_SECOND / 1000); }

// The pointer holds until the next blv_uart_tx or uart_clear changes the string.
const char *uart_text() { return g_deps.uart.c_str(); }
void uart_clear() { g_deps.uart.clear(); }
void cms_clear() { g_deps.cms_count = 0; }

}  // namespace blv_tmp
