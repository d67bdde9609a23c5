// The thermal engine in closed loop on a chip with the power processor up,
// the board's rails and clock driver and the temperature model (virtual
// time): a busy processor heats sensor 4, a file section caps "/clk/cpu"
// at 499.2 then 403.2 MHz, the processor's clock follows, and once the
// load ends the sensor cools below the clear threshold and the cap goes; a
// cold sensor lifts both rails' active floors at the power processor.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "clock_driver.h"
#include "clock_testing.h"
#include "devcfg.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "glink_test_chip.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "rpm.h"
#include "rpm_testing.h"
#include "sim_clk.h"
#include "sim_kernel.h"
#include "sim_tsens.h"
#include "thermal.h"
#include "thermal_config.h"
#include "thermal_devices.h"
#include "thermal_task_internal.h"
#include "ulog_core.h"
#include "ulog_testing.h"
#include "vcs.h"
#include "vcs_testing.h"
#include "zv_rtos.h"
#include "zvrt.h"

namespace {

constexpr char kSection[] =
    "[HOT-CPU]\n"
    "algo_type monitor\n"
    "sensor tsens_tz_sensor4\n"
    "sampling 250\n"
    "thresholds 60000 70000\n"
    "thresholds_clr 55000 65000\n"
    "actions cpu cpu\n"
    "action_info 499200 403200\n";

uint32_t query(const char *name) {
    npa_query_type q{};
    EXPECT_EQ(npa_query_by_name(name, NPA_QUERY_CURRENT_STATE, &q), NPA_QUERY_SUCCESS) << name;
    return q.data.value;
}

// The board's clock tables, with the CPU following "/clk/cpu" (the board
// holds it at its highest level until frequency scaling is built).
template <typename T>
const T *board(dal_prop_handle *h, const char *name) {
    dal_prop_value v{};
    if (dal_sys_get_property_value(h, name, 0, &v) != DAL_SUCCESS || v.kind != DAL_PROP_TYPE_STRUCT_PTR) return nullptr;
    return static_cast<const T *>(v.val.structure);
}
ClockImageBSPConfig g_image;
ClockBSP g_bsp;
const ClockBSP *following_bsp() {
    dal_prop_handle h{};
    EXPECT_EQ(dal_sys_get_property_handle(DAL_DEVICE_ID_CLOCK, &h), DAL_SUCCESS);
    g_bsp = ClockBSP{board<ClockSourceDef>(&h, "ClockSources"), board<ClockDomainDef>(&h, "ClockDomains"),
                     board<ClockBranchDef>(&h, "ClockBranches"), board<ClockPowerDomainDef>(&h, "ClockPowerDomains"),
                     board<ClockInitFlag>(&h, "ClockInitFlags"), board<ClockLogDefaults>(&h, "ClockLogDefaults"),
                     board<ClockUARTConfig>(&h, "UARTClockConfig"), board<ClockBISTConfig>(&h, "ClockBIST"),
                     &g_image};
    g_image = *board<ClockImageBSPConfig>(&h, "ClockImageBSP");
    g_image.npa_plan = 1;
    return &g_bsp;
}

uint32_t code4(const char *s) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// A rail's corner level as the power processor keeps it in its active set;
// -1 when none.
int64_t rail_level(powerproc_far::PowerProc &far, const char *type) {
    const powerproc_far::PowerProc::Sets sets = far.sets();
    const auto set = sets.find({powerproc_far::kSetActive, code4(type), 0});
    if (set == sets.end()) return -1;
    const auto v = set->second.find(code4("corn"));
    if (v == set->second.end() || v->second.size() != 4) return -1;
    return int64_t(v->second[0] | v->second[1] << 8 | v->second[2] << 16 | uint32_t(v->second[3]) << 24);
}

std::string report() {
    char text[4096];
    thermal_report(text, sizeof text);
    std::string out = text;
    for (const char *name : {"therm WarningError", "therm Info"})
        for (const std::string &l : ulog_testing::new_lines(ulog_core_find(name))) out += l + "\n";
    return out;
}

std::atomic<bool> g_busy{false}, g_busy_done{false};
void busy(void *) {
    while (g_busy) sim_clock_consume(SIM_COUNTS_PER_SECOND / 100);
    g_busy_done = true;
}

// Waits in 100 ms steps of virtual time, at most bound_s seconds, until
// done() holds.
template <typename F>
bool wait_until(F done, int bound_s = 300) {
    for (int i = 0; i < bound_s * 10; ++i) {
        if (done()) return true;
        tx_thread_sleep(10);
    }
    return done();
}

TEST(ThermalLoop, TheBusyProcessorIsCappedUntilItCoolsAndTheColdLiftsTheRailFloors) {
    rpm_test::run([](rpm_test::Env &env) {
        rpm_testing_reset();
        npa_testing_forget_all();
        ulog_testing_forget_all();
        npa_init();
        rpm_init();
        vcs_testing_use_bsp(nullptr);
        vcs();
        clock_testing_use_bsp(following_bsp());
        clk_regime();
        // Someone wants the processor at full speed (as frequency scaling
        // would under load).
        npa_client_handle want = npa_create_sync_client("/clk/cpu", "loop_test", NPA_CLIENT_REQUIRED);
        ASSERT_NE(want, nullptr);
        npa_issue_scalar_request(want, 806400);
        ASSERT_EQ(sim_clk_cpu_hz(), 806400000u);

        efs_pending_reset();
        ASSERT_EQ(efs_put(THERM_CONFIG_PATH, kSection, sizeof kSection - 1,
                          EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC | EFS_O_AUTODIR, 0644),
                  0);
        // 50 thousandths of a degree per MHz at full load, a 2 s time
        // constant: at 806.4 MHz the sensor heads for 90 C, at 499.2 for
        // 75, at 403.2 for 70.2; idle, for the ambient 50.
        sim_tsens_model(50, 2000);
        sim_tsens_ambient(50000);
        thermal_testing_forget_all();
        ASSERT_EQ(thermal_start(), 0);

        g_busy = true;
        g_busy_done = false;
        zvrt_thread_attr attr;
        zvrt_thread_attr_init(&attr);
        zvrt_thread_attr_set_name(&attr, "busy");
        zvrt_thread_attr_set_priority(&attr, 250);
        zvrt_thread_attr_set_stack_size(&attr, 4096);
        zvrt_thread thread = nullptr;
        ASSERT_EQ(zvrt_thread_create(&thread, &attr, busy, nullptr), 0);

        EXPECT_TRUE(wait_until([] { return sim_clk_cpu_hz() == 499200000u; })) << sim_clk_cpu_hz() << "\n" << report();
        EXPECT_GE(sim_tsens_get(4, nullptr), 59000);
        EXPECT_TRUE(wait_until([] { return sim_clk_cpu_hz() == 403200000u; })) << sim_clk_cpu_hz();
        EXPECT_GE(sim_tsens_get(4, nullptr), 69000);
        EXPECT_EQ(query("/clk/cpu"), 403200u);
        // Capped at the second level, the busy processor stays near 70 C:
        // the cap holds.
        tx_thread_sleep(1000);
        EXPECT_EQ(sim_clk_cpu_hz(), 403200000u);

        // The load ends: the sensor cools below 55 C and the cap goes.
        g_busy = false;
        EXPECT_TRUE(wait_until([] { return g_busy_done.load(); }));
        EXPECT_TRUE(wait_until([] { return sim_clk_cpu_hz() == 806400000u; })) << sim_clk_cpu_hz();
        EXPECT_LT(sim_tsens_get(4, nullptr), 55000);

        // Cold: "vdd_restriction" lifts both active floors to their top
        // corner, and both rails with them up to the power processor, MX
        // too, which nothing else votes for; the modem's level is recorded
        // (no modem here).
        const uint32_t cx = query("/vdd/cx"), mx = query("/vdd/mx");
        const int64_t cx_far = rail_level(env.far, "rlcx"), mx_far = rail_level(env.far, "rlmx");
        EXPECT_LT(cx, 9u);
        EXPECT_LT(mx, 9u);
        sim_tsens_set(0, 2000);
        EXPECT_TRUE(wait_until([] { return query("/vdd/cx/active_floor") == 9 && query("/vdd/mx/active_floor") == 9; }));
        EXPECT_EQ(query("/vdd/cx"), 9u);
        EXPECT_EQ(query("/vdd/mx"), 9u);
        auto &far = env.far;
        EXPECT_TRUE(wait_until([&] { return rail_level(far, "rlcx") > cx_far && rail_level(far, "rlmx") > mx_far; }))
            << cx_far << " " << rail_level(far, "rlcx") << " " << mx_far << " " << rail_level(far, "rlmx");
        TmdRowView rows[8];
        const uint32_t n = tmd_rows(rows, 8);
        ASSERT_GE(n, 3u);
        EXPECT_STREQ(rows[2].device, "cpuv_restriction_cold");
        EXPECT_EQ(rows[2].level, 1);
        sim_tsens_free(0);
        // Warm again: the restriction goes and the rails return.
        EXPECT_TRUE(wait_until([&] { return query("/vdd/cx") == cx && query("/vdd/mx") == mx; }));
        EXPECT_TRUE(wait_until([&] { return rail_level(far, "rlcx") == cx_far; }));
        EXPECT_EQ(tmd_rows(rows, 8), n);
        EXPECT_EQ(rows[2].level, 0);

        thermal_stop();
        npa_complete_request(want);
        sim_tsens_model(SIM_TSENS_HEAT_PER_MHZ, SIM_TSENS_TIME_CONSTANT_MS);
        clock_testing_use_bsp(nullptr);
        vcs_testing_use_bsp(nullptr);
        rpm_testing_reset();
    });
}

}  // namespace
