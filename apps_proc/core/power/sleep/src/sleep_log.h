// The five sleep logs; each message names its log by index (0 warnings and
// errors, 1 requests, 2 solver and mode decisions, 3 profiling, 4 debug).
#pragma once

#include <stdint.h>

#include <type_traits>

#include "ulog.h"
#include "ulog_front.h"

namespace sleep_fw {

constexpr uint32_t kLogWarningError = 0, kLogRequests = 1, kLogInfo = 2, kLogProfiling = 3, kLogDebug = 4;
constexpr uint32_t kLogCount = 5;

// Creates the logs and enables those with an index up to level (once).
void log_init(uint32_t level);
// The log of an index, null above 4 or before log_init.
ulog_handle log_handle(uint32_t index);

// Arguments are 32-bit words (a text is its address in the image's
// constant data); a 64-bit value goes as ULOG_ARG64.
template <typename T>
constexpr uint32_t word(T v) {
    if constexpr (std::is_pointer_v<T>) return uint32_t(uintptr_t(v));
    else return uint32_t(v);
}

template <typename... A>
void log(uint32_t index, const char *fmt, A... args) {
    ulog_handle h = log_handle(index);
    if (h != nullptr) ulog_realtime_printf(h, sizeof...(A), fmt, word(args)...);
}

}  // namespace sleep_fw
