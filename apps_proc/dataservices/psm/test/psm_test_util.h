// The PSM tests' common ground: the timer services on a fresh chip, the
// files in RAM, the PMIC drivers with their clock held at a known second, the daemon's
// pipes, and a recorder in place of the system monitor's power-down.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efs.h"
#include "efs_pending_testing.h"
#include "pm.h"
#include "pmic_testing.h"
#include "psm_internal.h"
#include "psm_testing.h"
#include "sim_rtc.h"
#include "timer_test_util.h"
#include "ulog_testing.h"

namespace psm_test {

// The RTC at the start of each test: a multiple of 60, so that a
// randomization window of 60 s takes nothing off.
constexpr uint32_t kNow = 1000020;

struct PowerLog {
    std::vector<uint32_t> hibernations;   // ms
    int poweroffs = 0;
    int restarts = 0;
};
inline PowerLog g_power;
inline const psm_testing_power_ops kRecorder = {
    [](uint32_t ms) {
        g_power.hibernations.push_back(ms);
        return 0;
    },
    [] { ++g_power.poweroffs; },
    [] { ++g_power.restarts; },
};

// Statuses delivered to the test's client callback.
inline std::vector<psm_status_msg> g_statuses;
inline void record_status(psm_status_msg *m) { g_statuses.push_back(*m); }

inline void sleep_ms(uint32_t ms) { timer_sleep(ms, T_MSEC, 1); }
// The clock reads as running but stands still.
inline void set_rtc(uint32_t secs) {
    sim_rtc_set_fault(SIM_RTC_FAULT_FROZEN);
    sim_rtc_set(secs);
}

inline void release_rtc() {
    sim_rtc_set_fault(SIM_RTC_FAULT_NONE);
    sim_rtc_set_running(1);
}

inline void fresh() {
    efs_pending_reset();
    psm_testing_reset();
    psm_testing_set_power_ops(&kRecorder);
    g_power = PowerLog{};
    g_statuses.clear();
    // The logs belong to the previous test's kernel.
    ulog_testing_forget_all();
    pm_testing_forget();
    pm();
    set_rtc(kNow);
}

// The library's and the daemon's pipes, with the callback task
// "psm_client_cb" running when callbacks is set.
template <typename F>
void with_psm(F body, bool callbacks = true) {
    auto more = callbacks ? +[](rcinit_test::TestTable &t) { t.task("psm_client_cb", 1, 148, psm_client_callback_entry); }
                          : nullptr;
    timer_test::with_timers(
        [&] {
            fresh();
            ASSERT_EQ(psm_core_server_init(), PSM_ERR_NONE);
            ASSERT_EQ(psm_core_event_pipe_create(), 0);
            body();
            // Its timers go with this kernel's timer service.
            psm_testing_reset();
            psm_testing_set_power_ops(nullptr);
            release_rtc();
        },
        more);
}

// The next request the library sent, false when none waits.
inline bool next_request(psm_client_req *out) { return zvrt_pipe_try_receive(psm_core_request_pipe(), out) == 0; }
inline bool next_status(psm_status_msg *out) { return zvrt_pipe_try_receive(psm_core_status_pipe(), out) == 0; }
inline bool next_event(psm_event *out) { return zvrt_pipe_try_receive(psm_core_event_pipe(), out) == 0; }
inline size_t drain_requests() {
    size_t n = 0;
    for (psm_client_req r; next_request(&r);) ++n;
    return n;
}

inline void put_file(const char *path, const std::string &text) {
    efs_mkdir("/ril", 0777);
    efs_mkdir(PSM_DIR, 0777);
    ASSERT_EQ(efs_put(path, text.data(), uint32_t(text.size()), EFS_O_CREAT | EFS_O_TRUNC | EFS_O_AUTODIR, 0666), 0)
        << path;
}

inline std::string file_text(const char *path) {
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) return "<none>";
    std::string s;
    char buf[256];
    for (int32_t n; (n = efs_read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
    efs_close(fd);
    return s;
}

}  // namespace psm_test
