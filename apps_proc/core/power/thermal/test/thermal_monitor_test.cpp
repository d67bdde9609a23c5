// The sensors manager over the chip's temperature sensors and the monitor
// over both managers: limits folded per sensor, levels raised and cleared
// as the sensor's temperature moves, and the devices they drive.
#include <gtest/gtest.h>

#include <string>

#include "thermal_config.h"
#include "thermal_devices.h"
#include "thermal_sensors.h"
#include "thermal_test_util.h"

namespace {

// These tests run the sensors manager and the thermal monitor against simulated temperature
// sensors. Each body runs inside thermal_test::run, brings the managers up through Managers, sets
// a temperature with sim_tsens_set, and calls settle before looking at the result. The first test
// counts the callbacks of two clients on one sensor. The others feed section text through Sections
// to thermal_monitor and check device values, the report or the log. Temperatures and thresholds
// are in thousandths of a degree. The sleep gives the threshold event time to travel from the
// sensor to the clients.
void settle() { timer_sleep(50, T_MSEC, 1); }

// Each client passes its own counter as data, so a test can tell which of two clients on the same
// sensor was called and how often.
void notified(sensor_clnt_handle, int, int32_t, void *data) { ++*static_cast<int *>(data); }

// Each manager is initialised before the devices or sensors that belong to it. The destructor
// stops the monitor before it releases what the monitor uses, and it does so even in a test that
// never started one.
struct Managers {
    Managers() {
        devices_manager_init();
        devices_init();
        sensors_manager_init();
        sensors_init();
    }
    ~Managers() {
        thermal_monitor_stop();
        devices_release();
        sensors_manager_release();
        devices_manager_release();
    }
};

// The value starts at -1, which none of the tests expect, so a lookup that writes nothing fails
// the comparison instead of passing for 0.
int32_t device_value(const char *name) {
    int32_t v = -1;
    uint32_t n = 0;
    devices_manager_value(name, &v, &n);
    return v;
}

TEST(ThermalSensors, ClientsLimitsFoldAndInvalidRequestsAreRefused) {
    thermal_test::run([] {
        Managers m;
        sim_tsens_set(3, 40000);
        sensor_clnt_handle a = sensors_manager_reg_clnt("tsens_tz_sensor3");
        sensor_clnt_handle b = sensors_manager_reg_clnt("tsens_tz_sensor3");
        ASSERT_NE(a, nullptr);
        // The chip has five sensors, 0 to 4, so number 9 names none and yields no client.
        EXPECT_EQ(sensors_manager_reg_clnt("tsens_tz_sensor9"), nullptr);
        // The driver reads whole degrees, so the manager's figure is allowed to be up to one
        // degree off.
        EXPECT_NEAR(sensors_manager_read(a), 40000, 1000);
        int seen_a = 0, seen_b = 0;
        struct Refused {
            const char *what;
            threshold_t t;
        };
        // After the callback and its data come three pairs of flag and value: the high limit, the
        // low limit and the interval. Each row breaks one rule only, and its label names the rule.
        const Refused refused[] = {
            {"low equal to high", {notified, &seen_a, 1, 50000, 1, 50000, 0, 0}},
            {"an interval of 0", {notified, &seen_a, 1, 60000, 0, 0, 1, 0}},
            {"no callback", {nullptr, nullptr, 1, 60000, 0, 0, 0, 0}},
        };
        for (const Refused &r : refused) {
            SCOPED_TRACE(r.what);
            EXPECT_EQ(sensors_manager_set_thresh_lvl(a, &r.t), -22);
            // Starting from -1 shows that the 0 was written by the call: a refused request must
            // leave no limit active on the sensor.
            int32_t active = -1, hv = 0, h = 0, lv = 0, l = 0;
            sensors_manager_limits("tsens_tz_sensor3", &active, &hv, &h, &lv, &l);
            EXPECT_EQ(active, 0);
        }
        const threshold_t ta{notified, &seen_a, 1, 90000, 0, 0, 0, 0};
        const threshold_t tb{notified, &seen_b, 1, 95000, 0, 0, 0, 0};
        ASSERT_EQ(sensors_manager_set_thresh_lvl(a, &ta), 0);
        ASSERT_EQ(sensors_manager_set_thresh_lvl(b, &tb), 0);
        int32_t active = 0, hv = 0, h = 0, lv = 0, l = 0;
        sensors_manager_limits("tsens_tz_sensor3", &active, &hv, &h, &lv, &l);
        EXPECT_EQ(active, 1);
        // Both high limits are on one sensor, and the lower of 90000 and 95000 is the one in force
        // because it is reached first.
        EXPECT_EQ(h, 90000);
        // Crossing 90 degrees tells the first client only, and the limit
        // moves up to the second's.
        sim_tsens_set(3, 92000);
        settle();
        EXPECT_EQ(seen_a, 1);
        EXPECT_EQ(seen_b, 0);
        sensors_manager_limits("tsens_tz_sensor3", &active, &hv, &h, &lv, &l);
        EXPECT_EQ(h, 95000);
        // Deregistering succeeds once. The second call with the same handle must be refused with
        // an error, not accepted again.
        EXPECT_EQ(sensors_manager_dereg_clnt(a), 0);
        EXPECT_EQ(sensors_manager_dereg_clnt(a), -14) << "a client already gone";
        EXPECT_EQ(sensors_manager_read(nullptr), THERM_READ_INVALID);
    });
}

// Sections made from text over the built-in ones' absence.
struct Sections {
    // The parser is given the sensor and device names it may meet. The check is an EXPECT because
    // gtest's ASSERT macros cannot be used in a constructor.
    thermal_setting_t s{};
    explicit Sections(const char *text) {
        init_settings(&s);
        const char *sensors[] = {"tsens_tz_sensor0", "tsens_tz_sensor4"};
        const char *devices[] = {"cpu", "modem", "vdd_restriction", "none"};
        EXPECT_EQ(parse_config_text(&s, text, static_cast<uint32_t>(strlen(text)), sensors, 2, devices, 4), 0);
    }
    ~Sections() { free_settings(&s); }
};

// One section rises and one falls, each with a gap between raising and clearing. UP raises at
// 95000 and clears at 93000; DOWN is descending, so it raises at 5000 and clears at 10000.
TEST(ThermalMonitor, LevelsRiseHoldAndClearAtTheirThresholds) {
    thermal_test::run([] {
        Managers m;
        // Both sensors start on the quiet side of their sections, 60000 below 93000 and 25000
        // above 10000, so no level is raised when the monitor starts.
        sim_tsens_set(4, 60000);
        sim_tsens_set(0, 25000);
        Sections cfg(
            "[UP]\nalgo_type monitor\nsensor tsens_tz_sensor4\nthresholds 95000\nthresholds_clr 93000\n"
            "actions modem\naction_info 2\n"
            "[DOWN]\nalgo_type monitor\nsensor tsens_tz_sensor0\ndescending\nthresholds 5000\n"
            "thresholds_clr 10000\nactions vdd_restriction\naction_info 1\n");
        ASSERT_EQ(thermal_monitor(&cfg.s), 0);
        settle();
        EXPECT_EQ(device_value("modem"), 0);
        EXPECT_EQ(device_value("vdd_restriction"), 0) << "the start-up request is released";
        struct Step {
            uint32_t sensor;
            int32_t temp;
            const char *device;
            int32_t value;
        };
        // The order matters, since the middle step of each row tests memory: 94000 keeps the modem
        // at 2 only because 95000 raised the level just before, and 9000 likewise holds after
        // 5000.
        const Step steps[] = {
            {4, 95000, "modem", 2}, {4, 94000, "modem", 2}, {4, 93000, "modem", 0},
            {0, 5000, "vdd_restriction", 1}, {0, 9000, "vdd_restriction", 1}, {0, 10000, "vdd_restriction", 0},
        };
        for (const Step &s : steps) {
            SCOPED_TRACE(std::to_string(s.sensor) + " at " + std::to_string(s.temp));
            sim_tsens_set(s.sensor, s.temp);
            settle();
            EXPECT_EQ(device_value(s.device), s.value);
        }
        // Level 1 is the info log. Looking takes the new lines, so a second call would see only
        // what was written after this one.
        EXPECT_TRUE(thermal_test::logged(1, "TM Id 'UP' Sensor 'tsens_tz_sensor4' - alarm raised 1 at 95.0 degC"));
    });
}

// A jump from 60000 to 85000 passes both 70000 and 80000 in one move. Both levels count as raised,
// but only the cpu action of level 2 is applied until the temperature falls below that level's
// clearing point of 75000.
TEST(ThermalMonitor, TwoLevelsCrossedAtOnceApplyTheUpperLevelOnly) {
    thermal_test::run([] {
        Managers m;
        sim_tsens_set(4, 60000);
        Sections cfg(
            "[TWO]\nalgo_type monitor\nsensor tsens_tz_sensor4\nthresholds 70000 80000\n"
            "thresholds_clr 65000 75000\nactions modem cpu\naction_info 3 800000\n");
        ASSERT_EQ(thermal_monitor(&cfg.s), 0);
        settle();
        sim_tsens_set(4, 85000);
        settle();
        EXPECT_EQ(device_value("cpu"), 800000);
        EXPECT_EQ(device_value("modem"), 0) << "level 1's action is not applied";
        char report[2048];
        thermal_report(report, sizeof report);
        EXPECT_NE(std::string(report).find("TWO sensor tsens_tz_sensor4 level 2 raised 1 2"), std::string::npos)
            << report;
        // Back to level 1: its action now applies, the ceiling stays.
        sim_tsens_set(4, 74000);
        settle();
        EXPECT_EQ(device_value("modem"), 3);
        EXPECT_EQ(device_value("cpu"), 800000);
        // 60000 is under level 1's clearing point of 65000, so nothing stays raised: the modem
        // returns to 0 and the cpu ceiling to its maximum, which means no limit.
        sim_tsens_set(4, 60000);
        settle();
        EXPECT_EQ(device_value("modem"), 0);
        EXPECT_EQ(device_value("cpu"), THERM_OP_VALUE_MAX);
    });
}

// The text holds 33 sections, one more than the monitor runs, so exactly one must be missing from
// the report.
TEST(ThermalMonitor, TheFirstThirtyTwoSectionsRun) {
    thermal_test::run([] {
        Managers m;
        std::string text;
        for (int i = 0; i < 33; ++i)
            text += "[S" + std::to_string(i) +
                    "]\nalgo_type monitor\nsensor tsens_tz_sensor4\nthresholds 90000\nthresholds_clr 85000\n"
                    "actions none\naction_info 0\n";
        Sections cfg(text.c_str());
        ASSERT_EQ(thermal_monitor(&cfg.s), 0);
        settle();
        char report[8192];
        thermal_report(report, sizeof report);
        const std::string r(report);
        // The list runs from the last section made: S32 down to S1 run.
        EXPECT_NE(r.find("S32 sensor"), std::string::npos);
        // The space after the number makes the match exact: "S1 sensor" is not found in "S11
        // sensor", nor "S0 sensor" in "S10 sensor".
        EXPECT_NE(r.find("S1 sensor"), std::string::npos);
        EXPECT_EQ(r.find("S0 sensor"), std::string::npos) << r;
    });
}

// GHOST names an unknown sensor and NOBODY an unknown device. The parser still accepts the text,
// so the refusal comes from thermal_monitor, which returns -1 because no section is left to run.
TEST(ThermalMonitor, SectionsThatCannotRunAreLeftOut) {
    thermal_test::run([] {
        Managers m;
        Sections cfg(
            "[GHOST]\nalgo_type monitor\nsensor tsens_tz_sensor9\nthresholds 70000\nthresholds_clr 65000\n"
            "actions cpu\naction_info 800000\n"
            "[NOBODY]\nalgo_type monitor\nsensor tsens_tz_sensor4\nthresholds 70000\nthresholds_clr 65000\n"
            "actions heater\naction_info 1\n");
        EXPECT_EQ(thermal_monitor(&cfg.s), -1);
        EXPECT_TRUE(thermal_test::logged(0, "Failed to setup at least one sensor for monitoring"));
    });
}

}  // namespace
