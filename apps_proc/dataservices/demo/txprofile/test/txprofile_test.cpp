// The CPU profiler: its words, its text conversions, and a run over a busy
// thread and the idle accounting in virtual time.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "sim_kernel.h"
#include "txprofile.h"
#include "zvcli.h"
#include "zvrt.h"
#include "zvrt_test_util.h"

namespace {

std::string g_out;
volatile uint32_t g_quit = 0;
// The user's Ctrl-C once the text has been printed this many times.
std::string g_stop_on;
int g_stop_after = 1;

void observe(const char *text, uint32_t length, void *) {
    for (uint32_t i = 0; i < length; ++i)
        if (text[i] != '\r') g_out += text[i];
    if (g_stop_on.empty()) return;
    int seen = 0;
    for (size_t at = g_out.find(g_stop_on); at != std::string::npos; at = g_out.find(g_stop_on, at + 1)) ++seen;
    if (seen >= g_stop_after) g_quit = 1;
}

struct Words {
    std::vector<zvcli_parameter> p;
    explicit Words(const std::vector<std::string> &words) {
        for (const std::string &w : words) {
            zvcli_parameter q{strdup(w.c_str()), 0, 0};
            q.value_valid = zvcli_parse_integer(q.text, &q.value);
            p.push_back(q);
        }
    }
    ~Words() {
        for (auto &q : p) free(q.text);
    }
};

int32_t command(const std::vector<std::string> &words) {
    Words w(words);
    g_out.clear();
    return cpu_profile_command(uint32_t(w.p.size()), w.p.empty() ? nullptr : w.p.data());
}

template <typename F>
void in_kernel(F &&body) {
    zvrt_test::in_os_kernel(
        [&] {
            zvcli_init();
            zvcli_output_observer_set(observe, nullptr);
            cpu_profile_attach(nullptr, &g_quit);
            body();
            zvcli_output_observer_set(nullptr, nullptr);
        },
        10);
}

std::string text_of(double v, uint32_t length = 64) {
    char b[64] = {};
    const int32_t n = double_to_text(v, b, length);
    return std::string(b, size_t(n));
}

TEST(TxProfileText, DoublesAndIntegersAsText) {
    struct Case {
        double v;
        const char *want;
    };
    for (const Case &c : {Case{0.05, "0.05"}, Case{100.0, "100"}, Case{-0.5, "-0.5"}, Case{1e-8, "0"},
                          Case{12.5, "12.5"}, Case{33.333333333, "33.3333333"}, Case{7.0, "7"}, Case{-3.25, "-3.25"},
                          Case{0.0, "0"}})
        EXPECT_EQ(text_of(c.v), c.want) << c.v;
    EXPECT_EQ(text_of(1e19), "");         // beyond 64 bits
    EXPECT_EQ(text_of(-0.5, 3), "");      // "-0" needs four bytes of room
    EXPECT_EQ(double_to_text(1.0, nullptr, 8), 0);
    char b[8];
    EXPECT_EQ(int64_to_text(-42, b, 3), 3);
    EXPECT_EQ(std::string(b, 3), "-42");
    EXPECT_EQ(int64_to_text(-42, b, 2), 0);
    EXPECT_EQ(int64_to_text(0, b, 1), 1);
    EXPECT_EQ(b[0], '0');
    EXPECT_EQ(int64_to_text(123, b, 2), 0);
    EXPECT_EQ(int64_to_text(INT64_MIN, b, 8), 0);
    char wide[24];
    EXPECT_EQ(int64_to_text(INT64_MIN, wide, sizeof wide), 20);
    EXPECT_EQ(std::string(wide, 20), "-9223372036854775808");
    // The copy writes only with a destination.
    char dest[8] = {};
    char *d = dest;
    EXPECT_EQ(double_to_text_copy(2.5, &d), 3);
    EXPECT_STREQ(dest, "2.5");
    EXPECT_EQ(double_to_text_copy(2.5, nullptr), 3);
}

// Works most of each tick, then lets the idle thread run.
void busy(void *) {
    for (;;) {
        sim_clock_consume(3 * 192000);
        zvrt_thread_sleep_ticks(1);
    }
}
void idle(void *) {
    for (;;) sim_clock_consume(19200);
}

double percent_of(const char *prefix) {
    const cpu_profile_table *t = cpu_profile_table_get();
    for (uint32_t i = 0; i < t->count; ++i)
        if (strncmp(t->entries[i].name, prefix, strlen(prefix)) == 0) return t->entries[i].percent;
    return -1;
}

TEST(TxProfile, WordsSelectionAndARunOverABusyThread) {
    in_kernel([] {
        // Before any start.
        EXPECT_EQ(command({}), 2);
        EXPECT_EQ(g_out, "Wrong usage Parameter_Count 0\n");
        EXPECT_EQ(command({"status"}), 2);
        EXPECT_EQ(g_out, "Wrong usage\n");
        EXPECT_EQ(command({"reset", "all"}), 2);
        EXPECT_EQ(g_out, "Wrong usage\n");
        EXPECT_EQ(command({"start"}), 2);
        EXPECT_EQ(g_out, "Wrong usage\n");
        EXPECT_EQ(command({"bogus", "all"}), 2);

        ASSERT_NE(zvrt_test::spawn("Idle", 255, idle, nullptr), nullptr);
        zvrt_thread worker = zvrt_test::spawn("busy", 20, busy, nullptr);
        ASSERT_NE(worker, nullptr);
        // "start" builds the table (no stack tasks here: the idle entry and
        // the console thread); the busy thread joins it as a component's
        // thread would.
        g_stop_on = "Start profiling\n";
        g_stop_after = 1;
        EXPECT_EQ(command({"start", "all"}), 0);
        const cpu_profile_table *t = cpu_profile_table_get();
        ASSERT_EQ(t->count, 2u);
        EXPECT_STREQ(t->entries[0].name, "IDLE_TH          ");
        EXPECT_STREQ(t->entries[1].name, "ZVCLI_TH          ");
        ASSERT_EQ(cpu_profile_add("BUSY_TH       ", worker), 0);
        cpu_profile_table_get()->entries[2].selected = 1;
        zvrt_thread_cputime_reset(worker);
        zvrt_idle_time_reset();
        // Three updates of the "status" loop, then Ctrl-C.
        g_stop_on = "****";
        g_stop_after = 3;
        EXPECT_EQ(command({"status"}), 1);
        g_stop_on.clear();
        EXPECT_NE(g_out.find("Name\t\t\t CPU%\n"), std::string::npos);
        // Descending shares, the busy thread first; with the idle share they
        // make the whole time.
        const double b = percent_of("BUSY_TH"), i = percent_of("IDLE_TH"), z = percent_of("ZVCLI_TH");
        EXPECT_STREQ(cpu_profile_table_get()->entries[0].name, "BUSY_TH       ");
        EXPECT_GT(b, 60.0);
        EXPECT_GT(i, 10.0);
        EXPECT_NEAR(b + i + z, 100.0, 5.0);
        for (uint32_t k = 0; k + 1 < cpu_profile_table_get()->count; ++k)
            EXPECT_GE(cpu_profile_table_get()->entries[k].percent, cpu_profile_table_get()->entries[k + 1].percent);
        const size_t first = g_out.find("BUSY_TH");
        ASSERT_NE(first, std::string::npos);
        EXPECT_LT(first, g_out.find("IDLE_TH"));

        // A word names the first entry with its first four characters.
        ASSERT_EQ(cpu_profile_add("DNS_PROXY_TH  ", worker), 0);
        ASSERT_EQ(cpu_profile_add("DNS_TICK_TH   ", worker), 0);
        cpu_profile_table *tt = cpu_profile_table_get();
        for (uint32_t k = 0; k < tt->count; ++k) {
            if (strncmp(tt->entries[k].name, "DNS_", 4) == 0) {
                tt->entries[k].selected = 1;
                tt->entries[k].percent = 5;
            }
        }
        EXPECT_EQ(command({"reset", "dns_tick", "mqtt", "dns"}), 0);
        EXPECT_EQ(percent_of("DNS_PROXY_TH"), 0.0);
        EXPECT_EQ(percent_of("DNS_TICK_TH"), 5.0);
        // "reset all": every thread prints 0, the idle entry keeps its share.
        EXPECT_EQ(command({"reset", "all"}), 0);
        for (uint32_t k = 0; k < tt->count; ++k) {
            if (tt->entries[k].thread == CPU_PROFILE_IDLE_MARK) {
                EXPECT_GT(tt->entries[k].percent, 0.0);
                continue;
            }
            EXPECT_EQ(tt->entries[k].percent, 0.0) << tt->entries[k].name;
            EXPECT_EQ(tt->entries[k].selected, 0u);
            EXPECT_NE(g_out.find(std::string(tt->entries[k].name) + " \t\t 0 \n"), std::string::npos);
        }
        zvrt_thread_remove(worker);
    });
}

}  // namespace
