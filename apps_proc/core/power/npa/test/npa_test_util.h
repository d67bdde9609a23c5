// What NPA's tests share: a fresh graph on a virtual-time kernel with the
// event and async workers, nodes made on the fly, a driver that records
// its calls, and the text of "NPA Log".
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "dsr.h"
#include "dsr_testing.h"
#include "err_fatal_path.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "ulog_core.h"
#include "ulog_testing.h"
#include "zv_kernel_test.h"
#include "zvrt.h"

namespace npa_test {

struct Call {
    const char *resource;
    npa_client_type type;
    npa_resource_state state;
};

inline std::vector<Call> &calls() {
    static std::vector<Call> c;
    return c;
}

// Returns what it was asked.
inline npa_resource_state recording_driver(npa_resource *r, npa_client *c, npa_resource_state s) {
    calls().push_back({r->definition->name, c->type, s});
    return s;
}

inline size_t calls_to(const char *resource) {
    size_t n = 0;
    for (const Call &c : calls()) n += std::string(c.resource) == resource;
    return n;
}

// A node of one resource, kept alive for the test program's life.
struct Node {
    npa_resource_definition resource;
    std::vector<npa_node_dependency> deps;
    npa_node_definition node;
};

inline Node &make_node(const char *name, const npa_resource_plugin *plugin, npa_resource_state max,
                       std::vector<npa_node_dependency> deps = {}, unsigned attributes = 0,
                       npa_resource_driver_fcn driver = recording_driver) {
    static std::deque<Node> nodes;
    Node &n = nodes.emplace_back();
    n.resource = npa_resource_definition{name, "units", max, plugin, attributes, nullptr, nullptr, nullptr, nullptr};
    n.deps = std::move(deps);
    n.node = npa_node_definition{name, driver, 0, nullptr, unsigned(n.deps.size()),
                                 n.deps.empty() ? nullptr : n.deps.data(), 1, &n.resource};
    return n;
}

inline npa_resource *define(Node &n, npa_resource_state initial = 0, npa_callback cb = nullptr,
                            void *ctx = nullptr) {
    npa_define_node(&n.node, &initial, cb, ctx);
    return n.resource.handle;
}

// The event and async workers run while the body waits.
inline void settle(uint32_t ticks = 5) {
    for (uint32_t i = 0; i < ticks; ++i) zvrt_thread_sleep_ticks(1);
}

inline const dsr_test::Records &dsr_records() {
    static const dsr_test::Records r;
    return r;
}

// body runs on a fresh kernel with a fresh graph after npa_init.
inline void run(const std::function<void()> &body) {
    (void)dsr_records();
    zv_test::run_in_kernel(
        [&] {
            dsr_init();
            ulog_testing_forget_all();
            npa_testing_forget_all();
            calls().clear();
            npa_init();
            body();
        },
        100);
}

inline std::vector<std::string> log_lines() {
    return ulog_testing::new_lines(ulog_core_find("NPA Log"));
}

inline bool logged(const std::string &text) {
    for (const std::string &l : log_lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// In a death test: the fatal path shows what "NPA Log" holds, so the death
// message can be matched against NPA's own words.
inline void show_log_on_fatal() {
    static const err_fatal_path path = {
        [](uint32_t, const err_fatal_desc *, uint32_t, uint32_t, uint32_t) {
            for (const std::string &l : log_lines()) fprintf(stderr, "NPA Log: %s\n", l.c_str());
        },
        [](const char *) {}, []() -> uint64_t { return 0; }, [] {}};
    err_fatal_path_install(&path);
}

inline npa_resource_state query(const char *name, uint32_t id) {
    npa_query_type q{};
    EXPECT_EQ(npa_query_by_name(name, id, &q), NPA_QUERY_SUCCESS) << name;
    return q.data.state;
}

inline npa_resource_state active(npa_client_handle c) {
    npa_query_type q{};
    EXPECT_EQ(npa_query_by_client(c, NPA_QUERY_CLIENT_ACTIVE_REQUEST, &q), NPA_QUERY_SUCCESS);
    return q.data.state;
}

}  // namespace npa_test
