// The per-module debug switches, kept in debug.conf. A file of its own so
// that programs which only print do not link the configuration store.
#include <cstdio>

#include "blv_print.h"
#include "cms.h"

namespace {

struct LevelState {
    uint32_t debug_level[BLV_LOG_MODULE_COUNT];   // switch words, read without a lock
};
LevelState g_levels;

}  // namespace

extern "C" {

int blv_debug_level_load(void) {
    for (uint32_t i = 0; i < BLV_LOG_MODULE_COUNT; ++i) {
        g_levels.debug_level[i] = 0;
        char key[32];
        std::snprintf(key, sizeof key, "dbg_%s", blv_log_module_keys[i]);
        int value = 0;
        if (cms_get_int(BLV_DEBUG_CONF, key, &value) == 0)
            g_levels.debug_level[i] = uint32_t(value);
    }
    return 0;
}

void blv_debug_level_set(uint32_t module, int on) {
    if (module >= BLV_LOG_MODULE_COUNT) return;
    g_levels.debug_level[module] = on ? 1 : 0;
    char key[32];
    std::snprintf(key, sizeof key, "dbg_%s", blv_log_module_keys[module]);
    cms_set_int(BLV_DEBUG_CONF, key, on ? 1 : 0);
}

uint32_t blv_debug_level_get(uint32_t module) {
    return module < BLV_LOG_MODULE_COUNT ? g_levels.debug_level[module] : 0;
}

}  // extern "C"
