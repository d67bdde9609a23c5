/*
 * Gives tests a clean logging service and reads a log back as text. reset() clears ULog together
 * with the USB log state, so no old handle survives, and log_lines() reads blocks until one brings
 * no messages, formatting each message and cutting its prefix.
 */
#include "hsu_log_testing.h"

#include "ulog_core.h"
#include "ulog_parsers.h"
#include "hsu_log.h"
#include "hsu_log_internal.h"
#include "ulog_testing.h"

namespace hsu_log_test {

void reset() {
    ulog_testing_forget_all();
    hsu_log::reset();
}

std::vector<std::string> log_lines(uint32_t kind) {
    std::vector<std::string> out;
    ulog_handle h = hsu_log_handle(kind);
    if (h == nullptr) return out;
    for (;;) {
        std::vector<uint8_t> buf(8192);
        uint32_t len = 0;
        if (ulog_core_read(h, uint32_t(buf.size()), buf.data(), &len) != ULOG_SUCCESS || len <= 4) break;
        // Messages start after the block's first four bytes; the padded length leads to the next
        // one.
        for (uint32_t at = 4; at + 4 <= len;) {
            char text[1024];
            uint32_t padded = 0;
            if (ulog_parse_message(h, buf.data() + at, text, sizeof text, &padded) != 0 || padded == 0) break;
            std::string s(text);
            while (!s.empty() && s.back() == '\n') s.pop_back();
            const size_t colon = s.find(": ");
            out.push_back(colon == std::string::npos ? s : s.substr(colon + 2));
            at += padded;
        }
    }
    return out;
}

}  // namespace hsu_log_test
