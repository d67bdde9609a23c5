/* The engine's log lines: "[uptime][OMADM] [LWM2M <level>] (function/line): ". */
#pragma once

#include "blv_print.h"

/* Printed only while the device application's "omadm" log module is on
 * (debug.conf "dbg_omadm", the device tests' "dbglog" command); off by default. */
#define LWM2M_LOG_AT(level, fmt, ...)                                                       \
    do {                                                                                     \
        if (blv_debug_level_get(BLV_LOG_OMADM) == 0) break;                                  \
        const uint32_t lwm2m_log_ms_ = get_uptime_msecs();                                   \
        blv_printf("[%u.%03u][%s] [LWM2M " level "] (%s/%03d): " fmt "\n",                   \
                   unsigned(lwm2m_log_ms_ / 1000u), unsigned(lwm2m_log_ms_ % 1000u), "OMADM", \
                   __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__);                           \
    } while (0)

#define LWM2M_LOG_ERROR(fmt, ...) LWM2M_LOG_AT("ERROR", fmt __VA_OPT__(, ) __VA_ARGS__)
#define LWM2M_LOG_INFO(fmt, ...) LWM2M_LOG_AT("INFO", fmt __VA_OPT__(, ) __VA_ARGS__)
