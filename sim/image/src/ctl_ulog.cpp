/*
 * Empties a log one buffer at a time into lines of text, until a read fails or brings nothing
 * beyond its first 4 bytes.
 */
#include "ctl_ulog.h"

#include <vector>

#include "ulog_core.h"
#include "ulog_parsers.h"

std::string ctl_ulog_drain(ulog_handle log) {
    std::string out;
    std::vector<uint8_t> buf(16384);
    for (;;) {
        uint32_t len = 0;
        if (ulog_core_read(log, uint32_t(buf.size()), buf.data(), &len) != ULOG_SUCCESS || len <= 4) break;
        for (uint32_t at = 4; at + 4 <= len;) {
            char text[1100];
            uint32_t padded = 0;
            // A zero length would never advance the loop; the rest of this buffer is given up and
            // the next one read.
            if (ulog_parse_message(log, buf.data() + at, text, sizeof text, &padded) != 0 || padded == 0) break;
            std::string line(text);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            // Only the first ": " counts: "12: a: b" becomes "a: b".
            const size_t stamp = line.find(": ");
            out += (stamp == std::string::npos ? line : line.substr(stamp + 2)) + "\n";
            at += padded;
        }
    }
    return out;
}
