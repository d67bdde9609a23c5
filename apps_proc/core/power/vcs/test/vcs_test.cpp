// The voltage rails: votes rounded up to the floor and to the corner list,
// the active floor, the CPUs' corners, start-up's re-evaluation, the
// board's rails reaching the power processor as levels, and broken tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "dalsys_test_chip.h"
#include "err_fatal_path.h"
#include "glink_test_chip.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "rpm.h"
#include "rpm_testing.h"
#include "ulog_text.h"
#include "vcs.h"
#include "vcs_testing.h"

namespace {

// ---- a board of our own: local dependencies that record what they get ----

constexpr VCSCornerEntry k_no3[] = {{2, 620000, 11}, {5, 800000, 12}, {7, 900000, 13}, {9, 1050000, 14}};
// Corner 2 is missing, and corner 1 lies below the floor of 4 that k_b_cfg sets, so a vote of 1
// must end at 4 although 1 is listed.
constexpr VCSCornerEntry k_all[] = {{1, 600000, 0}, {3, 700000, 0}, {4, 750000, 0}, {5, 800000, 0}, {7, 900000, 0}, {9, 1000000, 0}};
constexpr VCSCornerEntry k_cpu[] = {{5, 800000, 0}, {7, 900000, 0}, {9, 1050000, 0}};
// A configuration for another chip family first: skipped.
constexpr VCSRailConfig k_a_cfg[] = {{0, 9, 9, 0, k_no3, 4, {0, 0, 0, 0, 0x99, nullptr}}, {0, 9, 7, 0, k_no3, 4, {}}};
// The numbers are the floor, the maximum, the initial corner and the thermal corner; 0 as the last
// means no thermal vote.
constexpr VCSRailConfig k_b_cfg[] = {{4, 9, 5, 0, k_all, 6, {}}};
constexpr VCSRailConfig k_c_cfg[] = {{5, 9, 5, 0, k_cpu, 3, {}}};
// No dependency here has an rpm_type, so the recorded requests are corners, not levels. The third
// rail has no floor resource.
const VCSRailDef k_rails[] = {
    {0, "/vdd/cx", "/node/vdd/cx", {"/vdd/cx/active_floor", nullptr, 0, "VReg Corner"},
     {"/t/cx_dep", nullptr, 0, "corner"}, k_a_cfg, 2, 1, 1},
    // Without CPR: start-up does not re-evaluate it.
    {1, "/vdd/mx", "/node/vdd/mx", {"/vdd/mx/active_floor", nullptr, 0, "VReg Corner"},
     {"/t/mx_dep", nullptr, 0, "corner"}, k_b_cfg, 1, 0, 1},
    {2, "/vdd/cpu", "/node/vdd/cpu", {nullptr, nullptr, 0, nullptr}, {"/t/cpu_dep", nullptr, 0, "corner"}, k_c_cfg, 1, 1, 1},
};
// CPU 1 sits on the rail with id 2, /vdd/cpu. It is the only CPU, which makes 3 a CPU the board
// doesn't have.
const VCSCPUDef k_cpus[] = {{1, "cpu1", 2}};
const VCSBSPConfig k_bsp = {k_rails, 3, k_cpus, 1};

struct Told {
    std::string dep;
    npa_resource_state state;
    bool suppressible;
    bool no_wait;
};
std::vector<Told> g_told;

npa_resource_state record(npa_resource *r, npa_client *c, npa_resource_state s) {
    // Requests of other client types, such as the framework's own at creation, are left out so
    // that the list holds only votes the rails passed on.
    if (c->type == NPA_CLIENT_REQUIRED || c->type == NPA_CLIENT_SUPPRESSIBLE)
        g_told.push_back({r->definition->name, s, c->type == NPA_CLIENT_SUPPRESSIBLE,
                          npa_request_has_attribute(c, NPA_REQUEST_FIRE_AND_FORGET) != 0});
    return s;
}

npa_resource_definition g_deps[] = {
    {"/t/cx_dep", "corner", 9, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"/t/mx_dep", "corner", 9, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"/t/cpu_dep", "corner", 9, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
};
// One driver serves all three dependencies; record tells them apart by the name in the definition.
npa_node_definition g_dep_node = {"/node/t/deps", record, 0, nullptr, 0, nullptr, 3, g_deps};

uint32_t query(const char *name, uint32_t id = NPA_QUERY_CURRENT_STATE) {
    npa_query_type q{};
    // A failed query fails the test but doesn't stop it; the zeroed result is then returned.
    EXPECT_EQ(npa_query_by_name(name, id, &q), NPA_QUERY_SUCCESS) << name << " " << id;
    return q.data.value;
}

// body gets the device on our board, on a fresh graph.
void run(const std::function<void(dal_device_handle)> &body, const VCSBSPConfig *bsp = &k_bsp,
         const std::function<void()> &before = [] {}) {
    dalsys_test::run([&] {
        // Runs ahead of everything else, so that a death test has its fatal path installed before
        // start-up can fail.
        before();
        ulog_text::forget_all();
        npa_testing_forget_all();
        npa_init();
        g_told.clear();
        // The dependencies must be in the graph before the attach, because the rails' nodes name
        // them.
        npa_define_node(&g_dep_node, nullptr, nullptr, nullptr);
        // Also forgets the driver, so the attach below builds the rails from this table on the
        // emptied graph.
        vcs_testing_use_bsp(bsp);
        dal_device_handle h = nullptr;
        ASSERT_EQ(dal_string_device_attach(VCS_DEVICE_NAME, &h), DAL_SUCCESS);
        body(h);
        vcs_testing_use_bsp(nullptr);
    });
}

TEST(VcsRails, VotesRiseToTheFloorAndTheNextListedCorner) {
    run([](dal_device_handle) {
        npa_client_handle cx = npa_create_sync_client("/vdd/cx", "t", NPA_CLIENT_REQUIRED);
        npa_client_handle mx = npa_create_sync_client("/vdd/mx", "t", NPA_CLIENT_REQUIRED);
        ASSERT_NE(cx, nullptr);
        ASSERT_NE(mx, nullptr);
        struct Case {
            npa_client_handle client;
            const char *rail;
            uint32_t vote, corner;
        } cases[] = {
            {cx, "/vdd/cx", 3, 5},   // no 3 in the list: the next, 5
            {cx, "/vdd/cx", 8, 9},
            {cx, "/vdd/cx", 0, 0},
            {mx, "/vdd/mx", 1, 4},   // the floor
            {mx, "/vdd/mx", 0, 0},   // the floor only lifts votes above 0
            {mx, "/vdd/mx", 5, 5},
        };
        for (const Case &c : cases) {
            npa_issue_scalar_request(c.client, c.vote);
            // The framework's state and the driver's own corner are kept separately and must agree
            // after each vote.
            EXPECT_EQ(query(c.rail), c.corner) << c.rail << " " << c.vote;
            EXPECT_EQ(query(c.rail, VCS_QUERY_CORNER), c.corner) << c.rail << " " << c.vote;
        }
        // The dependency took the same corners; the lower ones without waiting.
        std::vector<std::string> cx_told;
        for (const Told &t : g_told)
            if (t.dep == "/t/cx_dep" && !t.suppressible)
                cx_told.push_back(std::to_string(t.state) + (t.no_wait ? " no-wait" : ""));
        // The first vote lowers the rail from its initial 7 to 5, yet it raises the dependency,
        // which had been told nothing, from 0 to 5; that is why "5" carries no mark. Only the step
        // from 9 to 0 is a fall for the dependency.
        EXPECT_EQ(cx_told, (std::vector<std::string>{"5", "9", "0 no-wait"}));
        // The list through the queries: entries, their corners and values.
        EXPECT_EQ(query("/vdd/cx", VCS_QUERY_CORNER_COUNT), 4u);
        EXPECT_EQ(query("/vdd/cx", VCS_QUERY_ENTRY_CORNER + 1), 5u);
        EXPECT_EQ(query("/vdd/cx", VCS_QUERY_ENTRY_VOLTAGE + 3), 1050000u);
        EXPECT_EQ(query("/vdd/cx", VCS_QUERY_ENTRY_VALUE2 + 0), 11u);
        EXPECT_EQ(query("/vdd/mx", VCS_QUERY_VOLTAGE), 800000u);
        npa_query_type q{};
        // Four entries have indexes 0 to 3, so index 4 is the first one refused.
        EXPECT_EQ(npa_query_by_name("/vdd/cx", VCS_QUERY_ENTRY_CORNER + 4, &q), NPA_QUERY_UNSUPPORTED_QUERY_ID);
        // A corner change is logged with the voltage.
        bool logged = false;
        // The rail starts at 5, and the vote of 1 takes it to the floor, 4, whose entry holds
        // 750000.
        for (const std::string &l : ulog_text::lines("VCS Log"))
            logged = logged || l.find("Rail[/vdd/mx] Corner[LOW -> LOW_MINUS] Voltage[750000]") != std::string::npos ||
                     l.find("Rail[/vdd/mx] Corner[LOW_MINUS -> LOW] Voltage[800000]") != std::string::npos;
        EXPECT_TRUE(logged);
    });
}

TEST(VcsRails, AnActiveFloorLiftsEveryNonZeroVote) {
    run([](dal_device_handle) {
        npa_client_handle cx = npa_create_sync_client("/vdd/cx", "t", NPA_CLIENT_REQUIRED);
        npa_client_handle floor = npa_create_sync_client("/vdd/cx/active_floor", "t", NPA_CLIENT_REQUIRED);
        ASSERT_NE(floor, nullptr);
        npa_issue_scalar_request(cx, 2);
        EXPECT_EQ(query("/vdd/cx"), 2u);
        npa_issue_scalar_request(floor, 7);   // re-evaluates the rail at once
        EXPECT_EQ(query("/vdd/cx"), 7u);
        // 1 and 5 lie below the floor and 7 is equal to it, so all three end at 7.
        for (uint32_t vote : {1u, 5u, 7u}) {
            npa_issue_scalar_request(cx, vote);
            EXPECT_EQ(query("/vdd/cx"), 7u) << vote;
        }
        npa_issue_scalar_request(cx, 9);
        EXPECT_EQ(query("/vdd/cx"), 9u);
        // An active floor does not keep a rail on: without a vote above 0 it still goes to 0.
        npa_issue_scalar_request(cx, 0);
        EXPECT_EQ(query("/vdd/cx"), 0u);
        // The vote of 2 is held at 7 until the floor request completes. The configured floor is 0
        // and 2 is listed, so the rail then drops to the vote itself.
        npa_issue_scalar_request(cx, 2);
        npa_complete_request(floor);
        EXPECT_EQ(query("/vdd/cx"), 2u);
    });
}

TEST(VcsRails, CpuCornersAreCheckedAndGoToTheCpusRail) {
    run([](dal_device_handle h) {
        struct Case {
            uint32_t cpu, corner;
            dal_result rc;
            uint32_t rail;
        } cases[] = {
            {6, 5, VCS_ERROR_BAD_ARGUMENT, 5}, {1, 10, VCS_ERROR_BAD_ARGUMENT, 5}, {3, 5, VCS_ERROR_UNSUPPORTED, 5},
            {1, 9, DAL_SUCCESS, 9},            {1, 9, DAL_SUCCESS, 9},             {1, 6, DAL_SUCCESS, 7},
        };
        // The cases build on each other: the three refused calls must leave the rail at its
        // initial 5, the repeated 9 must change nothing, and 6, which is not listed, becomes 7.
        for (const Case &c : cases) {
            EXPECT_EQ(VCS_SetCPUCorner(h, c.cpu, c.corner), c.rc) << c.cpu << " " << c.corner;
            EXPECT_EQ(query("/vdd/cpu"), c.rail) << c.cpu << " " << c.corner;
        }
        // The CPU's client is suppressible; its lower corner did not wait.
        npa_testing_client cpu1{};
        ASSERT_EQ(npa_testing_find("/vdd/cpu", "cpu1", &cpu1), 0);
        EXPECT_EQ(cpu1.type, NPA_CLIENT_SUPPRESSIBLE);
        // The client keeps the corner that was asked for, 6; rounding to 7 happens in the rail,
        // not in the vote.
        EXPECT_EQ(cpu1.state, 6u);
        ASSERT_FALSE(g_told.empty());
        EXPECT_EQ(g_told.back().dep, "/t/cpu_dep");
        EXPECT_TRUE(g_told.back().suppressible);
        // The last request is the fall from 9 to 7, so the dependency sees the rounded corner and
        // is not waited for.
        EXPECT_EQ(g_told.back().state, 7u);
        EXPECT_TRUE(g_told.back().no_wait);
        // The two other operations are not supported.
        const auto *i = dal_local_iface<dal_vcs_interface>(h);
        EXPECT_EQ(i->reserved10(h), VCS_ERROR_UNSUPPORTED);
        EXPECT_EQ(VCS_SetCPUCorner(h, 1, 6), DAL_SUCCESS);   // unchanged
    });
}

TEST(VcsRails, StartUpReevaluatesOnlyTheRailsWhoseFlagsClear) {
    run([](dal_device_handle) {
        EXPECT_EQ(query("/vdd/cx"), 7u);   // the initial corners
        EXPECT_EQ(query("/vdd/mx"), 5u);
        // Clears one start flag. It was the only one on cx and cpu, which are re-evaluated, while
        // mx keeps its no-CPR flag and with it the initial corner.
        vcs_cpr();
        EXPECT_EQ(query("/vdd/cx"), 0u);   // no votes: from 0 it stays at 0
        EXPECT_EQ(query("/vdd/mx"), 5u);   // without CPR it waits for its votes
        EXPECT_EQ(query("/vdd/cpu"), 0u);
    });
}

// ---- the board's rails and the power processor ----

std::string level_of(powerproc_far::PowerProc &far, const char type[5]) {
    uint32_t code = 0;
    // Packs the type with its first character in the lowest byte, so 'r' of "rlcx" fills bits 0 to
    // 7. The value is read in the same order: bytes 0, 1, 0, 0 make 256.
    for (int i = 0; i < 4; ++i) code |= uint32_t(uint8_t(type[i])) << (8 * i);
    const std::vector<uint8_t> v = far.applied(code, 0, 0x6E726F63);   // "corn"
    if (v.size() != 4) return "none";
    return std::to_string(uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16 | uint32_t(v[3]) << 24);
}

TEST(VcsRails, TheBoardsRailsReachThePowerProcessorAsLevels) {
    rpm_test::run([](rpm_test::Env &env) {
        rpm_testing_reset();
        npa_testing_forget_all();
        ulog_text::forget_all();
        npa_init();
        rpm_init();
        // With no table of its own, the test gets the rails from the device configuration.
        vcs_testing_use_bsp(nullptr);
        vcs();
        ASSERT_EQ(npa_resource_exists("/vdd/cx"), 0);
        vcs_cpr();
        EXPECT_EQ(level_of(env.far, "rlcx"), "0");
        // The memory rail holds its thermal start-up corner until vcs_thermal.
        EXPECT_EQ(query("/vdd/mx/active_floor"), 5u);
        npa_client_handle cx = npa_create_sync_client("/vdd/cx", "t", NPA_CLIENT_REQUIRED);
        npa_client_handle mx = npa_create_sync_client("/vdd/mx", "t", NPA_CLIENT_REQUIRED);
        npa_issue_scalar_request(cx, 7);
        EXPECT_EQ(level_of(env.far, "rlcx"), "256");
        npa_issue_scalar_request(cx, 2);   // not listed: 3, LOW_MIN
        EXPECT_EQ(query("/vdd/cx"), 3u);
        EXPECT_EQ(level_of(env.far, "rlcx"), "48");
        // The thermal vote has the floor at 5, so a vote of 1 gives corner 5, level 128. Once
        // vcs_thermal has dropped it, the same vote gives corner 1, level 16.
        npa_issue_scalar_request(mx, 1);
        EXPECT_EQ(query("/vdd/mx"), 5u);
        EXPECT_EQ(level_of(env.far, "rlmx"), "128");
        vcs_thermal();
        EXPECT_EQ(query("/vdd/mx"), 1u);
        EXPECT_EQ(level_of(env.far, "rlmx"), "16");
        // cx still stands at corner 3 from its vote of 2, so this is the voltage of that entry.
        EXPECT_EQ(query("/vdd/cx", VCS_QUERY_VOLTAGE), 700000u);
        vcs_testing_use_bsp(nullptr);
        rpm_testing_reset();
    });
}

// ---- broken tables ----

using VcsRailsDeathTest = testing::Test;

void show_log_on_fatal() {
    // The driver gives the fatal-error service only the rail's name; the text goes to the log.
    // EXPECT_DEATH matches stderr, so the log is printed there. The path is static because its
    // address is still used after this function returns.
    static const err_fatal_path path = {
        [](uint32_t, const err_fatal_desc *, uint32_t, uint32_t, uint32_t) {
            for (const std::string &l : ulog_text::lines("VCS Log")) fprintf(stderr, "VCS Log: %s\n", l.c_str());
        },
        [](const char *) {}, []() -> uint64_t { return 0; }, [] {}};
    err_fatal_path_install(&path);
}

// Corner 10 is one past the highest, 9, so it would index beyond the rail's array if build_rail
// did not stop at it.
constexpr VCSCornerEntry k_corner10[] = {{5, 800000, 0}, {10, 900000, 0}};
constexpr VCSRailConfig k_corner10_cfg[] = {{0, 9, 5, 0, k_corner10, 2, {}}};
constexpr VCSRailConfig k_thermal10_cfg[] = {{0, 9, 5, 10, k_cpu, 3, {}}};
const VCSRailDef k_bad_rails[] = {
    {0, "/vdd/cx", "/node/vdd/cx", {nullptr, nullptr, 0, nullptr}, {"/t/cx_dep", nullptr, 0, "corner"}, k_corner10_cfg, 1, 1, 1},
    {1, "/vdd/mx", "/node/vdd/mx", {nullptr, nullptr, 0, nullptr}, {"/t/mx_dep", nullptr, 0, "corner"}, k_thermal10_cfg, 1, 1, 1},
};
const VCSBSPConfig k_corner10_bsp = {k_bad_rails, 1, nullptr, 0};
// Starts at the second bad rail, so that only the thermal corner is wrong; the corner list itself
// is valid.
const VCSBSPConfig k_thermal10_bsp = {k_bad_rails + 1, 1, nullptr, 0};
// The rail pointer is valid and only the count is 0, so it is the check on the count that must
// stop start-up.
const VCSBSPConfig k_no_rails_bsp = {k_bad_rails, 0, nullptr, 0};

TEST_F(VcsRailsDeathTest, BrokenBoardTablesStopStartUp) {
    // The body is empty because the attach inside run already ends the process, while the rails
    // are being built.
    EXPECT_DEATH(run([](dal_device_handle) {}, &k_corner10_bsp, show_log_on_fatal),
                 "Rail corner list holds a corner above the highest.");
    EXPECT_DEATH(run([](dal_device_handle) {}, &k_thermal10_bsp, show_log_on_fatal),
                 "Rail thermal corner above the highest.");
    EXPECT_DEATH(run([](dal_device_handle) {}, &k_no_rails_bsp, show_log_on_fatal), "VCSBSPConfig holds no rails.");
}

}  // namespace
