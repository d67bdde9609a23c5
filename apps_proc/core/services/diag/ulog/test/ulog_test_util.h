// Helpers shared by the ULog tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ulog_core.h"
#include "ulog_front.h"
#include "ulog_parsers.h"
#include "ulog_internal.h"
#include "zv_kernel_test.h"

namespace ulog_test {

// Runs the body on a kernel thread of a fresh kernel, as firmware runs.
inline void run(std::function<void()> body, uint32_t priority = 100) {
    zv_test::run_in_kernel(body, priority);
}

// Logs live for ever, so every test makes its own names.
inline std::string fresh_name(const char *stem) {
    static int n = 0;
    return std::string(stem).substr(0, 16) + "#" + std::to_string(++n);
}

inline ulog_handle make_log(uint32_t size, const char *stem = "test",
                            uint32_t lock = ULOG_LOCK_OS) {
    ulog_handle h = nullptr;
    std::string name = fresh_name(stem);
    EXPECT_EQ(ulog_core_log_create(&h, name.c_str(), size, ULOG_ALLOC_DEFAULT, lock), 0);
    return h;
}

inline ulog::Log *rec(ulog_handle h) { return reinterpret_cast<ulog::Log *>(h); }

struct Read {
    ULogResult rc;
    uint32_t status;                    // log status word
    std::vector<std::vector<uint8_t>> records;
};

// One read, split into its records.
inline Read read_log(ulog_handle h, uint32_t size = 4096, uint32_t limit = 0) {
    std::vector<uint8_t> buf(size);
    uint32_t len = 0;
    Read r{};
    r.rc = ulog_core_read_ex(h, size, buf.data(), &len, limit);
    if (len < 4) return r;
    std::memcpy(&r.status, buf.data(), 4);
    for (uint32_t at = 4; at + 4 <= len;) {
        uint32_t hdr;
        std::memcpy(&hdr, buf.data() + at, 4);
        uint32_t padded = ulog::pad4(hdr >> 16);
        if (padded == 0 || at + padded > len) {
            ADD_FAILURE() << "bad record at " << at;
            break;
        }
        r.records.emplace_back(buf.begin() + at, buf.begin() + at + padded);
        at += padded;
    }
    return r;
}

inline uint32_t type_of(const std::vector<uint8_t> &r) { return (r[0] | r[1] << 8); }
inline uint32_t length_of(const std::vector<uint8_t> &r) { return (r[2] | r[3] << 8); }
inline uint32_t word_at(const std::vector<uint8_t> &r, size_t i) {
    uint32_t w;
    std::memcpy(&w, r.data() + 4 * i, 4);
    return w;
}

// Text of one record, with or without its time-stamp prefix.
inline std::string text_of(const std::vector<uint8_t> &r, bool keep_stamp = false,
                           uint32_t out_size = 1024) {
    std::vector<char> out(out_size);
    uint32_t padded = 0;
    EXPECT_EQ(ulog_parse_message(nullptr, r.data(), out.data(), out_size, &padded), 0);
    EXPECT_EQ(padded, r.size());
    std::string s(out.data());
    uint32_t type = r[0] | r[1] << 8;
    if (!keep_stamp && type >= 1 && type <= 9) {
        size_t colon = s.find(": ");
        if (colon != std::string::npos) s = s.substr(colon + 2);
    }
    return s;
}

}  // namespace ulog_test
