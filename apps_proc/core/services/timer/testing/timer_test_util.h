// Test support: the timer services on a fresh chip with both tasks
// running, and callbacks that log who fired when.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dalsys_test_chip.h"
#include "rcinit_testing.h"
#include "sim_kernel.h"
#include "timer.h"

namespace timer_test {

constexpr uint64_t kMs = 19200;  // counts

// Gives back the devices the service attached: it never lets go of them
// itself, and the next test's fresh chip starts them anew.
void release_devices();
// The service's lock, for tests that hold it from another thread.
zvrt_mutex *service_lock();

// The timer services' start-up records as the system's table has them:
// their init functions in group 0, which spawn the two tasks.
inline void add_records(rcinit_test::TestTable &table) {
    table.task("timer", 0, 11, nullptr);
    table.task("tmr_slave1", 0, 15, nullptr);
    table.init("timer_init", 0, timer_init);
    table.init("timer_slave1", 0, timer_slave1);
    table.init("timer_task", 0, timer_task);
}

// Start-up as the system's table has it for the timer services. A caller's
// own records (`more`) go into the same table.
template <typename F>
void with_timers(F body, void (*more)(rcinit_test::TestTable &) = nullptr) {
    dalsys_test::run([&] {
        zvrt_thread_lists_init();  // forget the threads of an earlier test's kernel
        zvrt_tls_init();
        rcinit_test::TestTable table;
        if (more) more(table);
        add_records(table);
        rcinit_test::start_in_kernel(table);
        body();
        rcinit_test::finish_in_kernel();
        release_devices();
    });
}

struct fire {
    std::string who;
    uint64_t at;
    std::string thread;
    uint32_t elapsed_ms;
};

// Callbacks append here and raise bit 1 of done.
struct fire_log {
    std::vector<fire> fires;
    zvrt_signal done;
    fire_log() { zvrt_signal_init_default(&done); }
    ~fire_log() { zvrt_signal_destroy(&done); }
    // Waits until n fires are logged in all.
    void wait_for(size_t n) {
        while (fires.size() < n)
            zvrt_signal_wait(&done, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
    }
};

struct tag {
    fire_log *log;
    const char *who;
};

inline std::string thread_name() {
    char name[ZVRT_THREAD_NAME_LEN] = {};
    zvrt_thread_get_name(name, sizeof name);
    return name;
}

inline void log_cb(timer_cb_data_type data) {
    auto *t = reinterpret_cast<tag *>(data);
    t->log->fires.push_back({t->who, sim_clock_now(), thread_name(), 0});
    zvrt_signal_set(&t->log->done, 1);
}

inline void log_time_cb(uint32_t elapsed_ms, timer_cb_data_type data) {
    auto *t = reinterpret_cast<tag *>(data);
    t->log->fires.push_back({t->who, sim_clock_now(), thread_name(), elapsed_ms});
    zvrt_signal_set(&t->log->done, 1);
}

inline void def_logged(timer_client *c, tag *t, timer_group *group = nullptr) {
    ASSERT_EQ(timer_def(c, group, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(log_cb),
                        reinterpret_cast<timer_cb_data_type>(t)),
              TE_SUCCESS);
}

inline std::vector<std::string> whos(const fire_log &log) {
    std::vector<std::string> out;
    for (const fire &f : log.fires) out.push_back(f.who);
    return out;
}

// True when nothing more is logged within the time.
inline bool quiet_for(fire_log &log, uint64_t counts) {
    const size_t before = log.fires.size();
    uint32_t bits = 0;
    zvrt_signal_wait_timed_nodefer(&log.done, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY, &bits, counts);
    return log.fires.size() == before;
}

}  // namespace timer_test
