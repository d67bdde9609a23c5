// The clock driver's power resources on a chip whose power processor is up
// (its real far side) with the board's rails: "/clk/cpu" choosing the CPU's
// level and the CPU rail following it, its queries, "/clk/cpu.test",
// processor sleep and restore, "/xo/cxo" and the power processor's clocks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "clock_driver.h"
#include "clock_regs.h"
#include "clock_testing.h"
#include "glink_test_chip.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "rcecb.h"
#include "rpm.h"
#include "rpm_testing.h"
#include "sim_clk.h"
#include "sim_cpu.h"
#include "sim_kernel.h"
#include "ulog_text.h"
#include "vcs.h"
#include "vcs_testing.h"
#include "zv_rtos.h"

namespace {

namespace pf = powerproc_far;

// ---- a CPU of our own: the oscillator to sleep on, a PLL with three levels ----

constexpr uint32_t kXo = 1, kCpuPll = 12;
constexpr ClockSourceFreqConfig k_pll[] = {
    {403200000, 21, 0, 5, {}}, {499200000, 26, 0, 7, {}}, {806400000, 42, 0, 9, {}}, {0, 0, 0, 0, {}}};
const ClockSourceDef k_sources[] = {
    {kXo, "xo", CLOCK_SOURCE_HW_FIXED, 0, CLK_SEL_XO, CLK_XO_HZ, 0, "/xo/cxo", nullptr},
    {kCpuPll, "cpu_pll", CLOCK_SOURCE_HW_PLL, 2, CLK_SEL_PLL(2), 0, kXo, nullptr, k_pll},
    {0, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr},
};
constexpr ClockFreqConfig k_levels[] = {
    {19200000, {kXo, 0, 0, 0, 0}, 3, {}, nullptr},
    {403200000, {kCpuPll, 0, 0, 0, 0}, 5, {}, &k_pll[0]},
    {499200000, {kCpuPll, 0, 0, 0, 0}, 7, {}, &k_pll[1]},
    {806400000, {kCpuPll, 0, 0, 0, 0}, 9, {}, &k_pll[2]},
    {0, {}, 0, {}, nullptr},
};
const ClockDomainDef k_domains[] = {{"cpu", CLK_D_CPU, k_levels}, {nullptr, 0, nullptr}};
const ClockBranchDef k_clocks[] = {{"cpu_clk", CLK_B_CPU, 0, CLOCK_CAP_STATUS | CLOCK_CAP_MEASURE}, {nullptr, 0, 0, 0}};
const ClockPowerDomainDef k_power[] = {{nullptr, 0}};
const ClockInitFlag k_flags[] = {
    {CLOCK_NODE_SOURCE, "cpu_pll", CLOCK_SOURCE_SLEWABLE},
    {CLOCK_NODE_DOMAIN, "cpu", CLOCK_DOMAIN_SUSPENDABLE | CLOCK_DOMAIN_NO_VOLTAGE},
    {0, nullptr, 0},
};
constexpr ClockCPUChipConfig k_chips[] = {{{}, 1, 3, 0}};
const ClockImageBSPConfig k_image = {"cpu_clk", k_levels, "/vdd/cpu", k_chips, 1, 0, 3, 1, 0, 0, 6};
const ClockBSP k_bsp = {k_sources, k_domains, k_clocks, k_power, k_flags, nullptr, nullptr, nullptr, &k_image};
// The same CPU with its self-test at start-up.
const ClockImageBSPConfig k_bist_image = {"cpu_clk", k_levels, "/vdd/cpu", k_chips, 1, 0, 3, 1, 1, 0, 6};
const ClockBSP k_bist_bsp = {k_sources, k_domains, k_clocks, k_power, k_flags, nullptr, nullptr, nullptr, &k_bist_image};

uint32_t query(const char *name, uint32_t id = NPA_QUERY_CURRENT_STATE) {
    npa_query_type q{};
    EXPECT_EQ(npa_query_by_name(name, id, &q), NPA_QUERY_SUCCESS) << name << " " << id;
    return q.data.value;
}

uint32_t code4(const char *s) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// A 4-byte value the power processor keeps in its active set; -1 when none.
int64_t active(pf::PowerProc &far, const char *type, uint32_t id, const char *key) {
    const pf::PowerProc::Sets sets = far.sets();
    const auto set = sets.find({pf::kSetActive, code4(type), id});
    if (set == sets.end()) return -1;
    const auto v = set->second.find(code4(key));
    if (v == set->second.end() || v->second.size() != 4) return -1;
    return int64_t(v->second[0] | v->second[1] << 8 | v->second[2] << 16 | uint32_t(v->second[3]) << 24);
}

// "/sleep/lpr" as the sleep framework gives it: the bit masks it is asked.
std::vector<npa_resource_state> g_lpr;
npa_resource_state lpr_record(npa_resource *, npa_client *c, npa_resource_state s) {
    if (c->type == NPA_CLIENT_REQUIRED) g_lpr.push_back(s);
    return s;
}
// Its registration query (4097) takes every LPR.
npa_query_status lpr_query(npa_resource *, unsigned int id, npa_query_type *) {
    return id == 4097 ? NPA_QUERY_SUCCESS : NPA_QUERY_UNSUPPORTED_QUERY_ID;
}
npa_resource_definition g_lpr_res = {"/sleep/lpr", "bitmask", 0xFFFFFFFFu, &npa_max_plugin, 0, nullptr, lpr_query, nullptr, nullptr};
npa_node_definition g_lpr_node = {"/node/sleep/lpr", lpr_record, 0, nullptr, 0, nullptr, 1, &g_lpr_res};

// body runs on a chip with the power processor up, the board's rails and
// the clock driver on bsp, after start-up's "clk_regime".
void run(const std::function<void(pf::PowerProc &, dal_device_handle)> &body, const ClockBSP *bsp = &k_bsp,
         const std::function<void()> &before = [] {}) {
    rpm_test::run([&](rpm_test::Env &env) {
        before();
        rpm_testing_reset();
        npa_testing_forget_all();
        ulog_text::forget_all();
        npa_init();
        rpm_init();
        vcs_testing_use_bsp(nullptr);
        vcs();
        clock_testing_use_bsp(bsp);
        clk_regime();
        dal_device_handle h = nullptr;
        ASSERT_EQ(dal_device_attach(DAL_DEVICE_ID_CLOCK, &h), DAL_SUCCESS);
        body(env.far, h);
        clock_testing_use_bsp(nullptr);
        vcs_testing_use_bsp(nullptr);
        rpm_testing_reset();
    });
}

uint32_t cpu_hz(dal_device_handle h) {
    ClockIdType id = 0;
    EXPECT_EQ(Clock_GetClockId(h, "cpu_clk", &id), DAL_SUCCESS);
    uint32_t hz = 0;
    EXPECT_EQ(Clock_GetClockFrequency(h, id, &hz), DAL_SUCCESS);
    return hz;
}

TEST(ClockResources, TheCpuTakesTheLevelOfItsRequestsAndItsRailTheCorner) {
    run([](pf::PowerProc &far, dal_device_handle h) {
        // Start-up leaves the CPU at the run level, the highest.
        EXPECT_EQ(query("/clk/cpu"), 806400u);
        EXPECT_EQ(cpu_hz(h), 806400000u);
        EXPECT_EQ(sim_clk_cpu_hz(), 806400000u);
        EXPECT_EQ(query("/vdd/cpu"), 9u);
        EXPECT_EQ(active(far, "rlcp", 0, "corn"), 384);
        npa_client_handle c = npa_create_sync_client("/clk/cpu", "t", NPA_CLIENT_REQUIRED);
        ASSERT_NE(c, nullptr);
        struct Case {
            npa_resource_state khz;
            uint32_t level_khz, corner;
        } cases[] = {
            {1, 403200, 5},          // nearly nothing: the lowest level
            {450000, 499200, 7},     // the first level at least as fast
            {806401, 806400, 9},     // above the highest: the highest
            {403200, 403200, 5},
            {0, 403200, 5},          // no request at all: the lowest
        };
        for (const Case &k : cases) {
            npa_issue_scalar_request(c, k.khz);
            EXPECT_EQ(query("/clk/cpu"), k.level_khz) << k.khz;
            EXPECT_EQ(cpu_hz(h), k.level_khz * 1000) << k.khz;
            EXPECT_EQ(query("/vdd/cpu"), k.corner) << k.khz;
            EXPECT_EQ(query("/clk/cpu", 4162), k.corner) << k.khz;
        }
        EXPECT_EQ(active(far, "rlcp", 0, "corn"), 128);
        // The processor's rows as the queries tell them.
        struct Query {
            uint32_t id;
            bool ok;
            uint32_t value;
        } queries[] = {
            {4128, true, 3},      {4096, true, 403200}, {4097, true, 499200}, {4098, true, 806400},
            {4099, false, 0},     {4129 + 9, true, 806400}, {4129 + 6, true, 403200}, {4129 + 7, true, 499200},
            {4129 + 4, false, 0}, {4161, true, 403200}, {4163, true, 6},      {4200, false, 0},
        };
        for (const Query &q : queries) {
            npa_query_type r{};
            const npa_query_status st = npa_query_by_name("/clk/cpu", q.id, &r);
            EXPECT_EQ(st == NPA_QUERY_SUCCESS, q.ok) << q.id;
            if (q.ok) {
                EXPECT_EQ(r.data.value, q.value) << q.id;
            }
        }
    });
}

// A ceiling between two levels holds the CPU at the level under it, never
// the one above: 800,000 kHz is below 806.4 MHz.
TEST(ClockResources, ACeilingChoosesTheHighestLevelNotAboveIt) {
    run([](pf::PowerProc &, dal_device_handle h) {
        npa_client_handle want = npa_create_sync_client("/clk/cpu", "busy", NPA_CLIENT_REQUIRED);
        npa_client_handle cap = npa_create_sync_client("/clk/cpu", "cap", NPA_CLIENT_LIMIT_MAX);
        ASSERT_NE(want, nullptr);
        ASSERT_NE(cap, nullptr);
        struct Case {
            npa_resource_state request, ceiling, level_khz;
        } cases[] = {
            {806400, 1190400, 806400},   // above the top level: no ceiling at all
            {806400, 806400, 806400},
            {806400, 800000, 499200},
            {806400, 499200, 499200},
            {806400, 499199, 403200},
            {806400, 300000, 403200},    // under every level: the lowest
            {450000, 800000, 499200},    // a request under the ceiling rounds up as before
            {450000, 480000, 403200},
        };
        for (const Case &k : cases) {
            npa_issue_scalar_request(want, k.request);
            npa_issue_limit_max_request(cap, k.ceiling);
            EXPECT_EQ(query("/clk/cpu"), k.level_khz) << k.request << " under " << k.ceiling;
            EXPECT_EQ(cpu_hz(h), k.level_khz * 1000) << k.request << " under " << k.ceiling;
            npa_complete_request(cap);
        }
        npa_issue_scalar_request(want, 806400);
        EXPECT_EQ(query("/clk/cpu"), 806400u) << "the ceiling is gone";
    });
}

TEST(ClockResources, TheCpuSelfTestMeasuresEachLevelAndLeavesTheStateAsItWas) {
    for (const int32_t error : {0, 5000}) {
        run([error](pf::PowerProc &, dal_device_handle) {
            const std::vector<std::string> lines = ulog_text::lines("Clock NPA BIST Log");
            std::vector<std::string> expected;
            for (uint32_t hz : {403200000u, 499200000u, 806400000u}) {
                expected.push_back("Testing ZV6 clock for frequency: " + std::to_string(hz) + " Hz");
                expected.push_back("CPU resource state frequency   : " + std::to_string(hz) + " Hz");
                expected.push_back(error == 0 ? "CPU clock set frequency: SUCCESS"
                                              : "CPU calculated frequency       : " + std::to_string(hz + error) + " Hz");
            }
            ASSERT_GE(lines.size(), expected.size());
            EXPECT_EQ(std::vector<std::string>(lines.end() - long(expected.size()), lines.end()), expected);
            EXPECT_EQ(query("/clk/cpu"), 806400u);
            sim_clk_set_measure_error(0);
        }, &k_bist_bsp, [error] { sim_clk_set_measure_error(error); });
    }
}

TEST(ClockResources, ATestFrequencyHoldsUntilItIsWithdrawn) {
    run([](pf::PowerProc &, dal_device_handle h) {
        npa_client_handle c = npa_create_sync_client("/clk/cpu", "t", NPA_CLIENT_REQUIRED);
        npa_client_handle t = npa_create_sync_client("/clk/cpu.test", "t", NPA_CLIENT_REQUIRED);
        ASSERT_NE(t, nullptr);
        npa_issue_scalar_request(c, 806400);
        npa_issue_scalar_request(t, 450000);
        EXPECT_EQ(query("/clk/cpu"), 499200u);
        EXPECT_EQ(cpu_hz(h), 499200000u);
        npa_issue_scalar_request(c, 403200);   // ignored while the test frequency holds
        EXPECT_EQ(cpu_hz(h), 499200000u);
        npa_issue_scalar_request(t, 0);        // "/clk/cpu" again
        EXPECT_EQ(query("/clk/cpu"), 403200u);
        EXPECT_EQ(cpu_hz(h), 403200000u);
    });
}

std::vector<uint32_t> g_smc;

// A sleep with an interrupt already waiting, so that the processor comes
// back at once; the power-state calls to the secure world recorded.
dal_result sleep_once(dal_device_handle h, uint32_t mode, uint32_t flags) {
    sim_cpu_set_smc_handler([](uint32_t regs[6]) {
        if (regs[0] == 0x84000001u) g_smc.insert(g_smc.end(), regs, regs + 2);   // the suspend
        regs[0] = 0;
    });
    const uint32_t posture = tx_interrupt_control(TX_INT_DISABLE);
    sim_cpu_set_irq_line(1);
    const dal_result r = Clock_ProcessorSleep(h, mode, flags);
    sim_cpu_set_irq_line(0);
    tx_interrupt_control(posture);
    sim_cpu_set_smc_handler(nullptr);
    return r;
}

uint32_t wfi_records() {
    uint32_t n = 0;
    for (uint32_t i = 0; i < sim_cpu_record_count(); ++i) {
        sim_cpu_record r{};
        if (sim_cpu_record_get(i, &r) == 0 && r.kind == SIM_REC_WFI) ++n;
    }
    return n;
}

TEST(ClockResources, ProcessorSleepWaitsOrCollapsesAtTheSleepLevelAndRestoreBringsTheLevelBack) {
    run([](pf::PowerProc &, dal_device_handle h) {
        npa_client_handle c = npa_create_sync_client("/clk/cpu", "t", NPA_CLIENT_REQUIRED);
        npa_issue_scalar_request(c, 499200);
        // Nothing to restore yet.
        EXPECT_EQ(Clock_ProcessorRestore(h), DAL_SUCCESS);
        sim_cpu_records_clear();
        g_smc.clear();
        EXPECT_EQ(sleep_once(h, 0, 0), DAL_SUCCESS);
        EXPECT_EQ(wfi_records(), 1u);
        EXPECT_TRUE(g_smc.empty());
        EXPECT_EQ(cpu_hz(h), 499200000u);
        // To the oscillator's row, collapsed without retention (the deeper
        // state with flag 0x10); the rail keeps its corner.
        EXPECT_EQ(sleep_once(h, 1, 3 | 0x10), DAL_SUCCESS);
        EXPECT_EQ(cpu_hz(h), 19200000u);
        EXPECT_EQ(sim_clk_cpu_hz(), 19200000u);
        EXPECT_EQ(query("/vdd/cpu"), 7u);
        EXPECT_EQ(g_smc, (std::vector<uint32_t>{0x84000001u, 0x40000008u}));
        EXPECT_EQ(Clock_ProcessorRestore(h), DAL_SUCCESS);
        EXPECT_EQ(cpu_hz(h), 499200000u);
        // With retention, staying at the level.
        g_smc.clear();
        EXPECT_EQ(sleep_once(h, 1, 0), DAL_SUCCESS);
        EXPECT_EQ(cpu_hz(h), 499200000u);
        EXPECT_EQ(g_smc, (std::vector<uint32_t>{0x84000001u, 0x40000004u}));
        EXPECT_EQ(Clock_ProcessorRestore(h), DAL_SUCCESS);
        EXPECT_EQ(cpu_hz(h), 499200000u);
        EXPECT_EQ(query("/clk/cpu"), 499200u);
        // The CPU frequency operation: the fastest level at this corner.
        const auto *ops = dal_local_iface<dal_clock_interface>(h);
        EXPECT_EQ(ops->cpu_frequency(h, 1), DAL_SUCCESS);
        EXPECT_EQ(query("/clk/cpu"), 499200u);
    });
}

TEST(ClockResources, TheOscillatorVoteGoesToThePowerProcessorsSleepSetAndTheLowPowerModes) {
    run([](pf::PowerProc &, dal_device_handle) {
        g_lpr.clear();
        rpm_testing_forget_posts();
        npa_define_node(&g_lpr_node, nullptr, nullptr, nullptr);
        // The oscillator starts off: the power processor may stop it.
        ASSERT_FALSE(g_lpr.empty());
        EXPECT_EQ(g_lpr.back(), 1u);
        npa_client_handle c = npa_create_sync_client("/xo/cxo", "t", NPA_CLIENT_REQUIRED);
        npa_issue_scalar_request(c, 1);
        EXPECT_EQ(g_lpr.back(), 0u);   // "cxo.shutdown" no longer allowed
        npa_complete_request(c);
        EXPECT_EQ(g_lpr.back(), 1u);
        std::vector<std::string> posts;
        for (uint32_t i = 0; i < rpm_testing_post_count(); ++i) {
            rpm_testing_post p{};
            ASSERT_EQ(rpm_testing_post_get(i, &p), 0);
            if (p.resource_type != code4("clk0") || p.id != 0) continue;
            ASSERT_EQ(p.length, 12u);
            EXPECT_EQ(p.set, 1u);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(p.bytes), 4), "Enab");
            posts.push_back(std::to_string(p.bytes[8]));
        }
        EXPECT_EQ(posts, (std::vector<std::string>{"0", "1", "0"}));
    });
}

TEST(ClockResources, ThePowerProcessorsClocksCarryTheirRates) {
    run([](pf::PowerProc &far, dal_device_handle) {
        struct Case {
            const char *name, *type;
            uint32_t id;
            const char *key;
            uint32_t value;
        } cases[] = {
            {"/clk/pcnoc", "clk1", 0, "KHz\0", 50000},   {"/clk/ddrbus", "clk2", 0, "KHz\0", 200000},
            {"/clk/zvpic", "clkn", 0, "KHz\0", 100000},  {"/clk/zvdss", "clk0", 1, "STAT", 1},
        };
        for (const Case &k : cases) {
            npa_client_handle c = npa_create_sync_client(k.name, "t", NPA_CLIENT_REQUIRED);
            ASSERT_NE(c, nullptr) << k.name;
            npa_issue_scalar_request(c, k.value);
            EXPECT_EQ(active(far, k.type, k.id, k.key), int64_t(k.value)) << k.name;
        }
        // The power processor may scale its clocks once start-up is done.
        EXPECT_EQ(active(far, "clk0", 2, "Enab"), 0);
        rcecb_signal_by_name("initgroups");
        EXPECT_EQ(active(far, "clk0", 2, "Enab"), 1);
    });
}

}  // namespace
