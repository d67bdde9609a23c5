/*
 * ULog support for tests: the text of a log's records, its buffer size, and, for programs
 * that rebuild the chip between tests, forgetting every log (they live in
 * the system heap, which a new chip replaces, so the old list must be
 * forgotten before the next test creates logs again).
 */
#pragma once

#include <stdint.h>

#include "ulog.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every log and group (without freeing: their memory is gone). */
void ulog_testing_forget_all(void);

/* The size of a log's buffer in bytes (0 for null or a group). */
uint32_t ulog_testing_buffer_size(ulog_handle h);

#ifdef __cplusplus
}

#include <cstdint>
#include <string>
#include <vector>

#include "ulog_core.h"
#include "ulog_parsers.h"

namespace ulog_testing {

// The text of every record written since the last read, oldest first (the
// read moves the log's reader on).
inline std::vector<std::string> new_lines(ulog_handle h) {
    std::vector<std::string> out;
    std::vector<uint8_t> buf(16384);
    uint32_t len = 0;
    if (ulog_core_read(h, uint32_t(buf.size()), buf.data(), &len) != 0 || len < 4) return out;
    for (uint32_t at = 4; at + 4 <= len;) {
        char text[512];
        uint32_t padded = 0;
        if (ulog_parse_message(h, buf.data() + at, text, sizeof text, &padded) != 0 || padded == 0) break;
        out.emplace_back(text);
        at += padded;
    }
    return out;
}

}  // namespace ulog_testing
#endif
