// The configuration tests' ground: timers on a fresh chip, files in RAM.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "efs.h"
#include "efs_pending_testing.h"
#include "loc_os_iface.h"
#include "time_genoff.h"
#include "diag_test_util.h"
#include "timer_test_util.h"

namespace loc_utils_test {

// The resets run inside the timer set-up and before the body, so a test starts without an earlier
// one's state.
template <typename F>
void with_files(F body) {
    timer_test::with_timers([&] {
        efs_pending_reset();
        time_genoff_reset();
        LocOSIface_testing_forget();
        efs_mkdir("/location", 0755);
        body();
        efs_pending_reset();
    });
}

// Stays void because ASSERT_EQ returns from its function; after a failed write the caller still
// goes on.
inline void put(const char *path, const std::string &text) {
    ASSERT_EQ(efs_put(path, text.data(), uint32_t(text.size()), EFS_O_CREAT | EFS_O_TRUNC, 0660), 0);
}

inline std::string get(const char *path) {
    efs_stat_info st;
    if (efs_stat(path, &st) != 0) return "<missing>";
    std::string out(st.st_size, '\0');
    // An empty file skips the read and gives "", distinct from the two markers.
    if (st.st_size && efs_get(path, out.data(), st.st_size) != int(st.st_size)) return "<unreadable>";
    return out;
}

}  // namespace loc_utils_test
