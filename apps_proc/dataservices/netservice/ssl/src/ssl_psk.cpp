// PSK text to the stored table: lines of an identity, a colon and the key
// in hexadecimal; an identity between two "|" may hold colons.
#include <string.h>

#include <vector>

#include "ssl_internal.h"

namespace net_ssl {
namespace {

// Key bytes of a refused table are not left in the heap.
void wipe(std::vector<uint8_t> &v) {
    // The writes go through a volatile pointer so that the compiler keeps them although the vector
    // is emptied next. They must come before clear(), after which size() is 0.
    volatile uint8_t *p = v.data();
    for (size_t i = 0; i < v.size(); ++i) p[i] = 0;
    v.clear();
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Stores the high byte first: 300 becomes 0x01, 0x2C. The range checks in parse_lines keep v
// within 16 bits.
void put16(std::vector<uint8_t> *t, size_t v) {
    t->push_back(uint8_t(v >> 8));
    t->push_back(uint8_t(v));
}

// Appends to t, behind the caller's 4-byte head, a record per line: identity length, identity, key
// length, key. One bad line fails the whole text and leaves t half filled for the caller to wipe.
int parse_lines(const char *text, size_t len, std::vector<uint8_t> &t) {
    size_t count = 0, i = 0;
    while (i < len) {
        size_t end = i;
        while (end < len && text[end] != '\r' && text[end] != '\n') ++end;
        // Empty lines are skipped, which also covers the gap between '\r' and '\n'.
        if (end > i) {
            const char *line = text + i;
            const size_t n = end - i;
            size_t id_start = 0, id_len = 0, colon = 0;
            if (line[0] == '|') {
                const char *close = static_cast<const char *>(memchr(line + 1, '|', n - 1));
                if (close == nullptr) return -1;
                id_start = 1;
                id_len = size_t(close - line) - 1;
                // For "|a:b|:00ff" the closing bar is at index 4, so id_len is 3 and the
                // separating colon must be at 5.
                colon = id_len + 2;
                if (colon >= n || line[colon] != ':') return -1;
            } else {
                const char *c = static_cast<const char *>(memchr(line, ':', n));
                if (c == nullptr) return -1;
                id_len = size_t(c - line);
                colon = id_len;
            }
            const size_t digits = n - colon - 1;
            if (id_len == 0 || id_len > 65535 || digits == 0 || digits % 2 != 0 || digits / 2 > 256) return -1;
            put16(&t, id_len);
            t.insert(t.end(), line + id_start, line + id_start + id_len);
            put16(&t, digits / 2);
            for (size_t k = colon + 1; k < n; k += 2) {
                // Reading k + 1 stays inside the line because digits was checked to be even.
                const int hi = hex(line[k]), lo = hex(line[k + 1]);
                if (hi < 0 || lo < 0) return -1;
                t.push_back(uint8_t(hi << 4 | lo));
            }
            if (++count > 0xFFFF) return -1;
        }
        i = end + 1;
    }
    if (count == 0) return -1;
    t[2] = uint8_t(count >> 8);
    t[3] = uint8_t(count);
    return 0;
}

}  // namespace

// The text is parsed into a local table, so *table keeps its old content when a line is refused.
int ssl_psk_parse(const char *text, size_t len, std::vector<uint8_t> *table) {
    std::vector<uint8_t> t = {0xB7, 0x00, 0x00, 0x00};
    if (parse_lines(text, len, t) != 0) {
        wipe(t);
        return -1;
    }
    *table = std::move(t);
    return 0;
}

}  // namespace net_ssl
