// What the tests of the Net group's demo rows share: the console's output
// gathered, and a work function run on words as the console hands them
// over (heap texts with their integer values), checking they are released.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "zvcli.h"

namespace demo_rows_test {

inline std::mutex g_out_lock;
inline std::string g_out;

inline void observe(const char *text, uint32_t length, void *) {
    std::lock_guard<std::mutex> held(g_out_lock);
    for (uint32_t i = 0; i < length; ++i)
        if (text[i] != '\r') g_out += text[i];
}
inline void watch() { zvcli_output_observer_set(observe, nullptr); }
inline std::string out() {
    std::lock_guard<std::mutex> held(g_out_lock);
    return g_out;
}
inline void clear_out() {
    std::lock_guard<std::mutex> held(g_out_lock);
    g_out.clear();
}
inline bool printed(const std::string &text) { return out().find(text) != std::string::npos; }

using work_fn = int32_t (*)(uint32_t, zvcli_parameter *, uint32_t);

inline int32_t call(work_fn fn, const std::vector<std::string> &words, uint32_t app = 0) {
    std::vector<zvcli_parameter> p;
    for (const std::string &w : words) {
        zvcli_parameter q{strdup(w.c_str()), 0, 0};
        q.value_valid = zvcli_parse_integer(q.text, &q.value);
        p.push_back(q);
    }
    const int32_t rc = fn(uint32_t(p.size()), p.empty() ? nullptr : p.data(), app);
    for (auto &q : p) {
        EXPECT_EQ(q.text, nullptr) << "a word was not released";
        free(q.text);
    }
    return rc;
}

// One row of a table of commands: words, result, a text printed ("" :
// nothing checked).
struct Case {
    const char *what;
    std::vector<std::string> words;
    int32_t result;
    std::string printed;
};

inline void run_cases(work_fn fn, const std::vector<Case> &cases, uint32_t app = 0) {
    for (const Case &c : cases) {
        clear_out();
        EXPECT_EQ(call(fn, c.words, app), c.result) << c.what << "\n" << out();
        if (!c.printed.empty()) {
            EXPECT_TRUE(printed(c.printed)) << c.what << "\nwanted: " << c.printed << "\ngot: " << out();
        }
    }
}

}  // namespace demo_rows_test
