/*
 * Lines of the "SMS" log module, printed only while its debug switch is on,
 * after the prefix "[seconds.milliseconds][SMS] (function/line): ".
 */
#pragma once

#include "blv_print.h"

#define SMS_LOG(fmt, ...)                                                                               \
    do {                                                                                                \
        if (blv_debug_level_get(BLV_LOG_SMS)) {                                                         \
            const uint32_t ms_ = get_uptime_msecs();                                                    \
            blv_printf("[%u.%03u][%s] (%s/%d): " fmt, unsigned(ms_ / 1000), unsigned(ms_ % 1000),      \
                       blv_log_module_names[BLV_LOG_SMS], __func__, __LINE__, ##__VA_ARGS__);           \
        }                                                                                               \
    } while (0)
