// The text side of apps.ctl "zvcli": escapes in a request, printed text
// in a reply.
#include <stdio.h>

#include "ctl_zvcli.h"

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// On false, bytes keeps what was decoded before the bad escape.
bool zvcli_ctl_unescape(const std::string &text, std::string &bytes) {
    bytes.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
        case 'r': bytes += '\r'; break;
        case 'n': bytes += '\n'; break;
        case 't': bytes += '\t'; break;
        case 'e': bytes += '\x1b'; break;
        case '\\': bytes += '\\'; break;
        case 'x': {
            // Exactly two digits are needed; one cut off by the end of the text counts as -1, so
            // "\x4" at the end is refused.
            const int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) return false;
            bytes += char(hi * 16 + lo);
            // Leaves i on the second digit; the loop's ++i steps past it.
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

std::string zvcli_ctl_reply(const std::string &printed) {
    std::string out;
    for (const char c : printed) {
        // Unsigned, so that bytes from 0x80 up do not compare as negative where char is signed:
        // they are copied unchanged, while 0x1b becomes the four characters \x1b.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\r') continue;
        if (u < 32 && c != '\n' && c != '\t') {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    // The empty test comes first because back() needs a character; no output gives a lone line
    // feed.
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

