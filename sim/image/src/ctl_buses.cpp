// apps.ctl "i2c", "spi" and "spmi".
#include "ctl_buses.h"

#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <sstream>

#include "ctl_kernel.h"
#include "zvapi_i2c.h"

namespace ctl_buses {

namespace {

constexpr uint32_t kMaxBytes = 4096;
constexpr const char *kI2cUsage = "usage: i2c N ADDR [write HEX...] [read COUNT]\n";

// A number in decimal or 0x hex, within [0, max].
bool number(const std::string &w, uint32_t max, uint32_t *out) {
    if (w.empty() || w.size() > 10) return false;
    char *end = nullptr;
    const unsigned long v = strtoul(w.c_str(), &end, 0);
    if (end == nullptr || *end != '\0' || w[0] == '-' || v > max) return false;
    *out = uint32_t(v);
    return true;
}

bool hex_byte(const std::string &w, uint8_t *out) {
    std::string s = w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X') ? w.substr(2) : w;
    if (s.empty() || s.size() > 2) return false;
    char *end = nullptr;
    const unsigned long v = strtoul(s.c_str(), &end, 16);
    if (end == nullptr || *end != '\0') return false;
    *out = uint8_t(v);
    return true;
}

std::string hex(const std::vector<uint8_t> &bytes) {
    std::string s;
    char b[4];
    for (size_t k = 0; k < bytes.size(); ++k) {
        snprintf(b, sizeof b, k == 0 ? "%02x" : " %02x", bytes[k]);
        s += k == 0 ? b : b;
    }
    return s;
}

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
        for (++k; k < w.size() && w[k] != "read"; ++k) {
            uint8_t b = 0;
            if (!hex_byte(w[k], &b) || out->write.size() == kMaxBytes) {
                *error = "bad byte \"" + w[k].substr(0, 16) + "\"\n" + kI2cUsage;
                return false;
            }
            out->write.push_back(b);
        }
    }
    if (k < w.size() && w[k] == "read") {
        out->has_read = true;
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

}  // namespace ctl_buses

namespace {

using namespace ctl_buses;

// The write, then the read, each one transfer on a kernel thread.
std::string run_i2c(const I2cRequest &req) {
    dal_device_handle h = nullptr;
    int32_t result = zvapi_I2CM_Open(req.instance, &h);
    uint32_t written = 0;
    std::vector<uint8_t> got;
    if (result == 0) {
        zvapi_I2CM_Config cfg{100, req.address, 0, 0, 0, 0};
        if (req.has_write) {
            std::vector<uint8_t> w = req.write;
            const zvapi_I2CM_Descriptor d{w.data(), uint32_t(w.size()), 0, ZVAPI_I2CM_FLAG_WRITE};
            result = zvapi_I2CM_Transfer(h, &cfg, &d, 1, nullptr, nullptr);
            if (result == 0) written = uint32_t(w.size());
        }
        if (result == 0 && req.has_read) {
            got.assign(req.read, 0);
            const zvapi_I2CM_Descriptor d{got.data(), req.read, 0, ZVAPI_I2CM_FLAG_READ};
            result = zvapi_I2CM_Transfer(h, &cfg, &d, 1, nullptr, nullptr);
            if (result != 0) got.clear();
        }
        zvapi_I2CM_Close(h);
    }
    char line[96];
    snprintf(line, sizeof line, "result %d written %u read %u\n", result, written, uint32_t(got.size()));
    std::string out = line;
    if (!got.empty()) out += hex(got) + "\n";
    return out;
}

bool i2c(const std::string &args, std::string &out) {
    I2cRequest req;
    std::string error;
    if (!parse_i2c(args, &req, &error)) {
        out = error;
        return false;
    }
    auto text = std::make_shared<std::string>();
    if (!ctl_run_in_kernel([text, req] { *text = run_i2c(req); }, 10000)) {
        out = "the firmware did not answer\n";
        return false;
    }
    out = *text;
    return true;
}

}  // namespace

void add_bus_commands(SimControlSocket &ctl) {
    ctl.add("i2c", "N ADDR [write HEX...] [read COUNT]: on I2C instance N, write the bytes to slave ADDR, "
                   "then read COUNT bytes from it (one transfer each)",
            i2c);
}
