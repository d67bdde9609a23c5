// The assistance client's tests: the location timers on a thread of the OS
// layer, files in RAM, a fresh clock.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "diag_test_util.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "loc_fw_testing.h"
#include "loc_os_iface.h"
#include "time_bases_testing.h"
#include "time_genoff.h"

namespace vorn_test {

// Runs body with the location timers on their thread and with the clock offsets and pending file
// operations reset, so that tests do not depend on each other's order. A failed ASSERT inside body
// leaves only the body, so the closing reset still runs.
template <typename F>
void with_vorn(F body) {
    loc_fw_testing::with_timers_on_thread([&] {
        diag_test::capture_f3();
        efs_pending_reset();
        time_genoff_reset();
        LocOSIface_testing_forget();
        efs_mkdir("/location", 0755);
        body();
        efs_pending_reset();
    });
}

// Truncates first, so that a shorter text leaves no tail of the old one. A failed ASSERT here
// returns from put only; the calling test goes on but is marked as failed.
inline void put(const char *path, const std::string &text) {
    ASSERT_EQ(efs_put(path, text.data(), uint32_t(text.size()), EFS_O_CREAT | EFS_O_TRUNC, 0660), 0);
}

// Gives an empty string for an empty file and marker texts for a missing or unreadable one, so
// that a comparison shows which case it was.
inline std::string get(const char *path) {
    efs_stat_info st;
    if (efs_stat(path, &st) != 0) return "<missing>";
    std::string out(st.st_size, '\0');
    if (st.st_size && efs_get(path, out.data(), st.st_size) != int(st.st_size)) return "<unreadable>";
    return out;
}

inline bool logged_containing(const std::vector<std::string> &texts, const std::string &part) {
    for (const auto &t : texts)
        if (t.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace vorn_test
