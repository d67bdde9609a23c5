// Start-up tables built by tests: the records a test's components look up
// (priorities and stacks of their tasks) or a whole table the framework
// boots over.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_table.h"
#include "rcnode.h"
#include "zvrt_test_util.h"

namespace rcinit_test {

class TestTable {
public:
    // with_framework: the framework's own threads "rcinit" and
    // "rcinit_worker" are in group 0, as a table the framework boots over
    // needs them.
    explicit TestTable(bool with_framework = true) {
        records_.reserve(64);
        contexts_.reserve(64);
        if (with_framework) {
            task("rcinit_worker", 0, 70, nullptr);
            task("rcinit", 0, 71, nullptr);
        }
    }
    ~TestTable() {
        if (in_use_) rcinit_table_use(nullptr);
    }
    TestTable(const TestTable &) = delete;
    TestTable &operator=(const TestTable &) = delete;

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
    const rcinit_table *finish() {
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
    // Finishes the table and makes it the framework's until this object
    // goes.
    void use() {
        rcinit_table_use(finish());
        in_use_ = true;
    }

private:
    const rcinit_info *add(const rcinit_info &r, uint32_t group) {
        records_.push_back(r);
        lists_[group].push_back(&records_.back());
        return &records_.back();
    }
    std::vector<rcinit_info> records_;
    std::vector<rcinit_task_context> contexts_;
    std::vector<rcinit_index_entry> index_;
    std::vector<const rcinit_info *> lists_[RCINIT_GROUP_MAX];
    rcinit_policy policy_{};
    rcinit_policy_name names_[1] = {{"default", 0}};
    const char *name_list_[2] = {"default", nullptr};
    rcinit_table table_{};
    bool in_use_ = false;
};

// Log lines of the last start-up.
inline std::vector<std::string> g_lines;

inline bool logged(const std::string &line) {
    return std::find(g_lines.begin(), g_lines.end(), line) != g_lines.end();
}
inline size_t position(const std::string &line) {
    return size_t(std::find(g_lines.begin(), g_lines.end(), line) - g_lines.begin());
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
    rcinit_table_use(table.finish());
    g_lines.clear();
    rcinit_log_hook_set([](const char *line) { g_lines.emplace_back(line); });
    zvrt_test::spawn("kernel_root", 1, [](void *) { rcinit_thread_start(); }, nullptr);
    wait_startup();
}
inline void finish_in_kernel() {
    rcinit_log_hook_set(nullptr);
    rcinit_table_use(nullptr);
}

}  // namespace rcinit_test
