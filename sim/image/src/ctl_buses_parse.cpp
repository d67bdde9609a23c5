// The arguments of apps.ctl "i2c" and "spi".
#include "ctl_buses.h"

#include <stdio.h>
#include <stdlib.h>

#include <sstream>

namespace ctl_buses {

namespace {

// Turns the text after "i2c" or "spi" into a request without touching a bus. The text is split at
// white space and the words are taken from left to right: bounded numbers first, then hex bytes,
// and for I2C an optional read count. A malformed or leftover word refuses the whole command. The
// request is reset first but filled along the way, so after a false return it may be half filled
// and must not be used.
constexpr uint32_t kMaxBytes = 4096;
constexpr const char *kI2cUsage = "usage: i2c N ADDR [write HEX...] [read COUNT]\n";
constexpr const char *kSpiUsage = "usage: spi N MODE HEX...\n";

// A number in decimal or 0x hex (never octal), within [0, max].
bool number(const std::string &w, uint32_t max, uint32_t *out) {
    // A leading digit is required because strtoul itself would accept blanks or a sign.
    if (w.empty() || w.size() > 10 || w[0] < '0' || w[0] > '9') return false;
    const bool hexa = w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X');
    char *end = nullptr;
    const unsigned long v = strtoul(w.c_str() + (hexa ? 2 : 0), &end, hexa ? 16 : 10);
    if (end == nullptr || *end != '\0' || (hexa && w.size() == 2) || v > max) return false;
    *out = uint32_t(v);
    return true;
}

bool hex_byte(const std::string &w, uint8_t *out) {
    std::string s = w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X') ? w.substr(2) : w;
    // With at most two digits left the value cannot exceed 0xFF, so the cast below loses nothing.
    if (s.empty() || s.size() > 2 || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
    char *end = nullptr;
    const unsigned long v = strtoul(s.c_str(), &end, 16);
    if (end == nullptr || *end != '\0') return false;
    *out = uint8_t(v);
    return true;
}

}  // namespace

std::string hex(const std::vector<uint8_t> &bytes) {
    std::string s;
    // Room for a space, two digits and the terminator.
    char b[4];
    for (size_t k = 0; k < bytes.size(); ++k) {
        snprintf(b, sizeof b, k == 0 ? "%02x" : " %02x", bytes[k]);
        s += b;
    }
    return s;
}

namespace {

std::vector<std::string> words(const std::string &args) {
    std::istringstream in(args);
    std::vector<std::string> v;
    std::string w;
    while (in >> w) v.push_back(w);
    return v;
}

}  // namespace

bool parse_i2c(const std::string &args, I2cRequest *out, std::string *error) {
    const std::vector<std::string> w = words(args);
    *out = I2cRequest{};
    if (w.size() < 2 || !number(w[0], 24, &out->instance) || out->instance == 0 || !number(w[1], 0x7F, &out->address)) {
        *error = kI2cUsage;
        return false;
    }
    size_t k = 2;
    if (k < w.size() && w[k] == "write") {
        out->has_write = true;
        // The bytes run up to the word "read" or the end. The list may be empty, which is why
        // has_write is kept apart from it.
        for (++k; k < w.size() && w[k] != "read"; ++k) {
            uint8_t b = 0;
            if (!hex_byte(w[k], &b) || out->write.size() == kMaxBytes) {
                *error = "bad byte \"" + w[k].substr(0, 16) + "\": " + kI2cUsage;
                return false;
            }
            out->write.push_back(b);
        }
    }
    if (k < w.size() && w[k] == "read") {
        out->has_read = true;
        // The count must be the last word: in "1 0x20 write 01 read 4" k is 4 and there are 6
        // words, so k + 2 fits exactly.
        if (k + 2 != w.size() || !number(w[k + 1], kMaxBytes, &out->read) || out->read == 0) {
            *error = kI2cUsage;
            return false;
        }
        k = w.size();
    }
    if (k != w.size() || (!out->has_write && !out->has_read)) {
        *error = kI2cUsage;
        return false;
    }
    return true;
}

bool parse_spi(const std::string &args, SpiRequest *out, std::string *error) {
    const std::vector<std::string> w = words(args);
    *out = SpiRequest{};
    if (w.size() < 3 || !number(w[0], 24, &out->instance) || out->instance == 0 || !number(w[1], 0xFF, &out->mode)) {
        *error = kSpiUsage;
        return false;
    }
    for (size_t k = 2; k < w.size(); ++k) {
        uint8_t b = 0;
        if (!hex_byte(w[k], &b) || out->bytes.size() == kMaxBytes) {
            *error = "bad byte \"" + w[k].substr(0, 16) + "\": " + kSpiUsage;
            return false;
        }
        out->bytes.push_back(b);
    }
    return true;
}

}  // namespace ctl_buses
