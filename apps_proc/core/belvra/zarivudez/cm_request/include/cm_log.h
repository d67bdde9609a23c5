/*
 * The connection manager's log lines: "[CM_DBG] [function/line]: " after
 * the device application's prefix, while its log module is on.
 */
#pragma once

#include "blv_print.h"

#define CM_LOG(fmt, ...)                                                                                   \
    do {                                                                                                   \
        if (blv_debug_level_get(BLV_LOG_CM)) {                                                             \
            const uint32_t ms_ = get_uptime_msecs();                                                       \
            blv_printf("[%u.%03u][%s] [CM_DBG] [%s/%d]: " fmt, unsigned(ms_ / 1000), unsigned(ms_ % 1000), \
                       blv_log_module_names[BLV_LOG_CM], __func__, __LINE__, ##__VA_ARGS__);               \
        }                                                                                                  \
    } while (0)
