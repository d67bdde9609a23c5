// What the whole-chip tests of the LwM2M client share: apps.ctl lwm2m
// polled, and a fresh run with the certification profile whose first
// client life (without accounts) ends, given its client files and
// restarted into a life with them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "chip_runner.h"
#include "diag_files.h"

namespace system_test {

// Until apps.ctl lwm2m shows the text, for at most bound_ms (the last
// answer in *last).
inline bool lwm2m_shows(const ChipRunner &r, const std::string &text, int bound_ms, std::string *last) {
    const int64_t deadline = now_ms() + bound_ms;
    do {
        *last = r.control("lwm2m\n");
        if (last->find(text) != std::string::npos) return true;
        usleep(200 * 1000);
    } while (now_ms() < deadline);
    return false;
}

// Starts a run in dir, waits for the first life's end, pushes each
// {host file, module path}, calls before_restart and restarts the chip
// (its second start-up ended).
inline void start_and_provision(ChipRunner &r, const std::string &dir,
                                const std::vector<std::pair<std::string, std::string>> &files,
                                const std::function<void()> &before_restart = {}) {
    ASSERT_TRUE(r.start_in(dir, {"--env", "factory=0", "--env", "profile_certification=1"}));
    ASSERT_TRUE(r.wait_for(kStartUpEnd, kBootBoundMs)) << r.output();
    ASSERT_TRUE(files_answering(r)) << r.output();
    std::string last;
    ASSERT_TRUE(lwm2m_shows(r, "client ended", 60000, &last)) << last;
    for (const auto &[from, to] : files) {
        const Ran pushed = run(diag_client(r, "push " + from + " " + to));
        ASSERT_EQ(pushed.status, 0) << pushed.out;
    }
    if (before_restart) before_restart();
    // The tests read the client's log lines: its switch on for the next life.
    ASSERT_TRUE(debug_switch_on(r, "omadm")) << r.output();
    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for(kStartUpEnd, kBootBoundMs, 2)) << r.output();
}

}  // namespace system_test
