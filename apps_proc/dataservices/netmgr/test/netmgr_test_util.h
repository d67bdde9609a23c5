// The network manager's tests: a fresh start for each, in virtual time,
// over the file store in RAM, the modem's services over the real router
// and the stand-ins of its later parts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diag_test_util.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "netmgr_core.h"
#include "netmgr_testing.h"
#include "modem_data.h"
#include "netmgr_zvmi_dpm.h"
#include "zvmi_test_chip.h"
#include "zvrt_test_util.h"

namespace netmgr_test {

constexpr xo_ticks kMs = 19200;

// Back to before the start-up task: the command thread gone, every machine
// deactivated, the flags and the stand-ins' records cleared, no files.
inline void reset() {
    netmgr_testing_reset();
    efs_pending_reset();
}

template <typename F>
void run(F &&f) {
    zvmi_test::run([&](zvmi_test::Env &env) {
        reset();
        // The port mapper known before the start-up asks for it.
        ASSERT_TRUE(zvmi_test::wait_for(
            [&] { return ipc_router_test::image_knows(env.services.data().dpm().router_name()); }, 2000));
        f();
        reset();
    });
}

inline void put_file(const char *path, const std::string &bytes) {
    ASSERT_EQ(efs_put(path, bytes.data(), bytes.size(), EFS_O_CREAT | EFS_O_AUTODIR, 0644), 0)
        << path;
}

// Lets the command thread (and anything else below the test's priority) run.
inline void settle() { zvrt_sleep_basic(5 * kMs); }

inline bool has_text(const std::vector<std::string> &texts, const std::string &part) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string &t) { return t.find(part) != std::string::npos; });
}

}  // namespace netmgr_test
