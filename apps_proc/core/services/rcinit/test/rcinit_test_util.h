// A start-up table built by a test, and a boot of the framework over it in a
// fresh virtual-time kernel: "kernel_root" starts the framework, and an
// observer thread (priority 200) runs the test's checks and stops the kernel.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_internal.h"
#include "rcnode.h"
#include "zvrt.h"
#include "zvrt_test_util.h"

namespace rcinit_test {

class TestTable {
public:
    TestTable() {
        records_.reserve(64);
        contexts_.reserve(64);
        task("rcinit_worker", 0, 70, nullptr);
        task("rcinit", 0, 71, nullptr);
    }
    const rcinit_info *init(const char *name, uint32_t group, rcinit_init_fn fn) {
        return add({name, rcinit_name_hash(name), RCINIT_KIND_INITFN, rcinit_entry{.init = fn},
                    RCINIT_PRIO_NONE, 0, RCINIT_ATTR_DEFAULT, nullptr},
                   group);
    }
    const rcinit_info *task(const char *name, uint32_t group, int32_t prio, rcinit_task_fn fn,
                            uint32_t stksz = 4096) {
        contexts_.push_back({});
        return add({name, rcinit_name_hash(name), RCINIT_KIND_TASK_ZVRT, rcinit_entry{.task = fn},
                    prio, stksz, RCINIT_ATTR_DEFAULT, &contexts_.back()},
                   group);
    }
    // The index, the group lists and the table; call once, after the records.
    const rcinit_internal::Table *finish() {
        for (const rcinit_info &r : records_) index_.push_back({r.name, &r});
        std::sort(index_.begin(), index_.end(),
                  [](const auto &a, const auto &b) { return std::strcmp(a.name, b.name) < 0; });
        for (uint32_t g = 0; g < RCINIT_GROUP_MAX; ++g) {
            lists_[g].push_back(nullptr);
            policy_.groups[g] = lists_[g].data();
        }
        table_ = {index_.data(), uint32_t(index_.size()), names_, 1, &policy_, name_list_};
        return &table_;
    }

private:
    const rcinit_info *add(const rcinit_info &r, uint32_t group) {
        records_.push_back(r);
        lists_[group].push_back(&records_.back());
        return &records_.back();
    }
    std::vector<rcinit_info> records_;
    std::vector<rcinit_task_context> contexts_;
    std::vector<rcinit_internal::IndexEntry> index_;
    std::vector<const rcinit_info *> lists_[RCINIT_GROUP_MAX];
    rcinit_internal::Policy policy_{};
    rcinit_internal::PolicyName names_[1] = {{"default", 0}};
    const char *name_list_[2] = {"default", nullptr};
    rcinit_internal::Table table_{};
};

// Log lines of the last boot, and a trace the table's functions write.
inline std::vector<std::string> g_lines;
inline std::string g_trace;

inline bool logged(const std::string &line) {
    return std::find(g_lines.begin(), g_lines.end(), line) != g_lines.end();
}
inline size_t position(const std::string &line) {
    return size_t(std::find(g_lines.begin(), g_lines.end(), line) - g_lines.begin());
}

inline std::function<void()> g_observer;

using zvrt_test::spawn;

inline void boot(TestTable &table, std::function<void()> observer) {
    rcnode_store_reset();
    rcinit_internal::use_table(table.finish());
    g_lines.clear();
    g_trace.clear();
    rcinit_log_hook_set([](const char *line) { g_lines.emplace_back(line); });
    g_observer = std::move(observer);
    sim_kernel_boot(SIM_CLOCK_VIRTUAL, [](void *) {
        zvrt_thread_lists_init();
        zvrt_tls_init();
        spawn("kernel_root", 1, [](void *) { rcinit_thread_start(); }, nullptr);
        spawn("observer", 200, [](void *) {
            g_observer();
            sim_kernel_stop();
        }, nullptr);
    });
    rcinit_log_hook_set(nullptr);
    rcinit_internal::use_table(nullptr);
}

// Waits until start-up has run every group.
inline void wait_startup() { rcevt_wait_by_name("initgroups"); }

// For the tests of components the framework starts: runs start-up over the
// table in the kernel the caller runs in, as "kernel_root" would, and returns
// once every group has run (the caller's priority must be above 70, the
// framework's). The framework's threads stay until the kernel ends; call
// finish_in_kernel before the table goes.
inline void start_in_kernel(TestTable &table) {
    rcnode_store_reset();
    rcinit_internal::use_table(table.finish());
    g_lines.clear();
    rcinit_log_hook_set([](const char *line) { g_lines.emplace_back(line); });
    spawn("kernel_root", 1, [](void *) { rcinit_thread_start(); }, nullptr);
    wait_startup();
}
inline void finish_in_kernel() {
    rcinit_log_hook_set(nullptr);
    rcinit_internal::use_table(nullptr);
}

inline void sleep_ms(uint32_t ms) { zvrt_thread_sleep_ticks(ms / 10); }

}  // namespace rcinit_test
