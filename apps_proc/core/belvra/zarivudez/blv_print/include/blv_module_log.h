/*
 * A log line of a module of the device application: "[s.mmm][MODULE] "
 * and the text, printed while the module's switch is on.
 */
#pragma once

#include "blv_print.h"

#define BLV_MODULE_LOG(module, fmt, ...)                                                                 \
    do {                                                                                                 \
        if (blv_debug_level_get(module)) {                                                               \
            const uint32_t ms_ = get_uptime_msecs();                                                     \
            blv_printf("[%u.%03u][%s] " fmt, unsigned(ms_ / 1000), unsigned(ms_ % 1000),                 \
                       blv_log_module_names[module], ##__VA_ARGS__);                                     \
        }                                                                                                \
    } while (0)
