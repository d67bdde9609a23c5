// The configuration: the built-in sections, the file's grammar and what
// post-processing makes of the monitor sections, and reading the file.
#include <gtest/gtest.h>

#include <string>

#include "efs.h"
#include "thermal_config.h"
#include "thermal_test_util.h"

namespace {

// The names parse() offers as the known sensors. Its counts of 4 are written by hand, so a name
// added here or to kDevices needs its count raised too.
const char *const kSensors[] = {"tsens_tz_sensor0", "tsens_tz_sensor2", "tsens_tz_sensor4", "PA_THERM"};
const char *const kDevices[] = {"cpu", "modem", "vdd_restriction", "none"};

// Holds one configuration for the length of a test. The constructor and destructor pair
// init_settings() with free_settings(), so a section got from find() must not be used once its
// Config is gone. Pass it by reference, as the checks do: a copy would share the list and release
// it a second time.
struct Config {
    thermal_setting_t s{};
    Config(bool built_in) {
        init_settings(&s);
        if (built_in) {
            // EXPECT and not ASSERT, because the fatal form returns from the function and cannot
            // be used in a constructor.
            EXPECT_EQ(thermal_monitor_init_data(&s, 6), 0);
        }
    }
    ~Config() { free_settings(&s); }
    // The length passed is that of the text without its terminating NUL.
    int parse(const std::string &text) {
        return parse_config_text(&s, text.c_str(), static_cast<uint32_t>(text.size()), kSensors, 4, kDevices, 4);
    }
    // Walks the list from its head and gives the first section with that name, or null when there
    // is none.
    const setting_info *find(const char *name) const {
        for (const setting_info *i = s.list; i != nullptr; i = i->next)
            if (std::string(i->desc) == name) return i;
        return nullptr;
    }
    // Tells a section that was continued from one that was added: the built-in configuration has
    // 5, and it must still be 5 after the file names one of them.
    size_t count() const {
        size_t n = 0;
        for (const setting_info *i = s.list; i != nullptr; i = i->next) ++n;
        return n;
    }
};

TEST(ThermalConfig, BuiltInSectionsExistForTargetSixOnly) {
    thermal_test::run([] {
        Config c(true);
        EXPECT_EQ(c.count(), 5u);
        const setting_info *cpu2 = c.find("CPU-MONITOR2");
        ASSERT_NE(cpu2, nullptr);
        EXPECT_EQ(std::string(cpu2->sensor), "tsens_tz_sensor4");
        // Temperatures are in thousandths of a degree, so this level triggers at 99 C.
        EXPECT_EQ(cpu2->tm.t[0].lvl_trig, 99000);
        EXPECT_EQ(cpu2->tm.t[0].actions[0].info, 800000);
        // The list runs from the last made to the first.
        EXPECT_EQ(std::string(c.s.list->desc), "CPU-MONITOR2");
        const setting_info *vdd = c.find("VDD_RSTR_MONITOR-TSENS0");
        ASSERT_NE(vdd, nullptr);
        EXPECT_EQ(vdd->tm.descending_thresh, 1);
        Config other(false);
        // Any target but 6 would do here. The call must fail and leave the list empty, not half
        // built.
        EXPECT_EQ(thermal_monitor_init_data(&other.s, 4), -1);
        EXPECT_EQ(other.count(), 0u);
    });
}

// Each case parses its text on top of the built-in sections in a run of its own, so no case sees
// another's changes. The parse must return 0 in every case, even for bad values: these cost only
// the section they stand in, which is disabled or left without the value.
TEST(ThermalConfig, FileSectionsAsParsed) {
    struct Case {
        const char *what;
        const char *text;
        // Runs after the parse, while the Config still lives, and may also look at what was
        // logged.
        std::function<void(Config &)> check;
    };
    const Case cases[] = {
        {"a sampling of 100 becomes 250",
         "[A]\nalgo_type monitor\nsensor tsens_tz_sensor4\nsampling 100\nthresholds 60000\nthresholds_clr 55000\n"
         "actions cpu\naction_info 499200\n",
         [](Config &c) { EXPECT_EQ(c.find("A")->tm.sampling_period_ms, 250); }},
        {"a section without sampling takes the configured default",
         "sampling 2000\n[A]\nalgo_type monitor\nsensor tsens_tz_sensor4\nthresholds 60000\nthresholds_clr 55000\n"
         "actions cpu\naction_info 499200\n",
         [](Config &c) { EXPECT_EQ(c.find("A")->tm.sampling_period_ms, 2000); }},
        {"without a default it takes 5000",
         "[A]\nalgo_type monitor\nsensor tsens_tz_sensor4\nthresholds 60000\nthresholds_clr 55000\n"
         "actions cpu\naction_info 499200\n",
         [](Config &c) { EXPECT_EQ(c.find("A")->tm.sampling_period_ms, 5000); }},
        {"two thresholds and one clear threshold make one level",
         "[A]\nalgo_type monitor\nsensor tsens_tz_sensor4\nthresholds 60000 70000\nthresholds_clr 55000\n"
         "actions cpu cpu\naction_info 499200 403200\n",
         [](Config &c) { EXPECT_EQ(c.find("A")->tm.num_thresholds, 1u); }},
        {"97000 95000 are sorted with their clear thresholds and actions",
         "[A]\nalgo_type monitor\nsensor tsens_tz_sensor4\nthresholds 97000 95000\nthresholds_clr 94000 93000\n"
         "actions cpu modem\naction_info 800000 2\n",
         [](Config &c) {
             const tm_setting &tm = c.find("A")->tm;
             ASSERT_EQ(tm.num_thresholds, 2u);
             // A level moves as a whole. The file gives 97000/94000/cpu/800000 and then
             // 95000/93000/modem/2; after sorting, the second column comes first with its own
             // clear threshold, device and information. Sorting the triggers alone would make
             // 95000 cap the processor.
             EXPECT_EQ(tm.t[0].lvl_trig, 95000);
             EXPECT_EQ(tm.t[0].lvl_clr, 93000);
             EXPECT_EQ(std::string(tm.t[0].actions[0].device), "modem");
             EXPECT_EQ(tm.t[0].actions[0].info, 2);
             EXPECT_EQ(tm.t[1].lvl_trig, 97000);
             EXPECT_EQ(std::string(tm.t[1].actions[0].device), "cpu");
         }},
        {"a new section whose first field is sensor is never used",
         "[B]\nsensor tsens_tz_sensor4\nalgo_type monitor\nthresholds 60000\n",
         [](Config &c) {
             ASSERT_NE(c.find("B"), nullptr);
             // The section is in the list, but its type stays unset although the very next field
             // names it: a late algo_type is not taken.
             EXPECT_EQ(c.find("B")->algo_type, ALGO_IDX_UNSET);
             EXPECT_TRUE(thermal_test::logged(0, "B: algo_type field not first field in section"));
         }},
        {"a built-in section is continued without algo_type",
         "[CPU-MONITOR0]\nthresholds 90000\nthresholds_clr 85000\n",
         [](Config &c) {
             // The section already has its type from the built-in configuration, so the first
             // field may be another one. Its thresholds are replaced in place and no second
             // section of that name is made.
             const setting_info *s = c.find("CPU-MONITOR0");
             EXPECT_EQ(s->tm.t[0].lvl_trig, 90000);
             EXPECT_EQ(s->tm.t[0].lvl_clr, 85000);
             EXPECT_EQ(s->algo_type, MONITOR_ALGO_TYPE);
             EXPECT_EQ(s->disable, 0);
             EXPECT_EQ(c.count(), 5u);
         }},
        {"disable 1 disables, disable 0 keeps it enabled",
         "[CPU-MONITOR0]\ndisable 1\n[CPU-MONITOR1]\ndisable 0\n",
         [](Config &c) {
             EXPECT_EQ(c.find("CPU-MONITOR0")->disable, 1);
             EXPECT_EQ(c.find("CPU-MONITOR1")->disable, 0);
         }},
        {"two actions joined by + with their information",
         "[A]\nalgo_type monitor\nsensor tsens_tz_sensor4\nthresholds 60000\nthresholds_clr 55000\n"
         "actions cpu+modem\naction_info 499200+3\n",
         [](Config &c) {
             const therm_threshold &t = c.find("A")->tm.t[0];
             // The + joins actions within one level, where a space would start the next level.
             // Information pairs with actions by position: cpu gets 499200 and modem gets 3.
             ASSERT_EQ(t.num_actions, 2u);
             EXPECT_EQ(std::string(t.actions[1].device), "modem");
             EXPECT_EQ(t.actions[1].info, 3);
         }},
        {"unknown sensors and devices are logged; an unknown action's name stays empty",
         "[A]\nalgo_type monitor\nsensor nowhere\nthresholds 60000\nthresholds_clr 55000\nactions heater\n"
         "action_info 1\n",
         [](Config &c) {
             const auto errors = thermal_test::lines(0);
             const auto has = [&](const std::string &t) {
                 for (const auto &l : errors)
                     if (l.find(t) != std::string::npos) return true;
                 return false;
             };
             EXPECT_TRUE(has("A: Unknown sensor nowhere"));
             EXPECT_TRUE(has("Unknown action 'heater'"));
             EXPECT_EQ(c.find("A")->tm.t[0].actions[0].device[0], '\0');
         }},
        {"an invalid value disables its section",
         "[A]\nalgo_type monitor\nsensor tsens_tz_sensor4\nthresholds hot\n",
         [](Config &c) {
             // The word "hot" is no number. Only this section is lost; the parse itself still
             // succeeds.
             EXPECT_EQ(c.find("A")->disable, 1);
             EXPECT_TRUE(thermal_test::logged(0, "Invalid thresholds"));
         }},
        {"an unknown algorithm disables its section",
         "[A]\nalgo_type fuzzy\n",
         [](Config &c) { EXPECT_EQ(c.find("A")->disable, 1); }},
        {"a section without thresholds is disabled",
         "[A]\nalgo_type monitor\nsensor tsens_tz_sensor4\n",
         [](Config &c) { EXPECT_EQ(c.find("A")->disable, 1); }},
        {"pid and ss sections are kept; an unreadable factor is ignored",
         "[P]\nalgo_type pid\ndevice cpu\ni_samples 0\np_const 1.5\ni_const 1e5000\n[S]\nalgo_type SS\ntime_constant -4\n",
         [](Config &c) {
             EXPECT_EQ(c.find("P")->algo_type, PID_ALGO_TYPE);
             // The 0 in the text is not taken as a sample count; the field reads 11.
             EXPECT_EQ(c.find("P")->pid.i_samples, 11);
             EXPECT_FLOAT_EQ(c.find("P")->pid.p_const, 1.5f);
             EXPECT_EQ(c.find("P")->pid.i_const, 0.0f) << "a factor out of range is ignored";
             // The type is recognised in capitals here, while the other cases write theirs in
             // small letters.
             EXPECT_EQ(c.find("S")->algo_type, SS_ALGO_TYPE);
             // A negative time constant ends up as 0, and the section is kept.
             EXPECT_EQ(c.find("S")->ss.time_constant, 0);
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        thermal_test::run([&] {
            Config c(true);
            // Called only to discard the errors logged so far, so that the checks look at those of
            // the parse.
            thermal_test::lines(0);
            EXPECT_EQ(c.parse(k.text), 0);
            k.check(c);
        });
    }
}

// Unlike a bad value inside a section, a field without a value ahead of all sections and a header
// without its closing bracket fail the whole parse. The built-in sections must survive that.
TEST(ThermalConfig, ErrorsInTheFileEndTheParse) {
    for (const char *text : {"sampling\n", "[open section\nalgo_type monitor\n"}) {
        SCOPED_TRACE(text);
        thermal_test::run([&] {
            Config c(true);
            EXPECT_EQ(c.parse(text), -14);
            EXPECT_EQ(c.count(), 5u);
        });
    }
}

// A section continued by the file with its last character the file's last.
std::string file_of(size_t size) {
    std::string text = "[CPU-MONITOR0]\nthresholds ";
    // Pads so that the five digits are the file's last characters. The text before the padding is
    // 26 characters long, so a size of 2047 takes 2016 spaces and puts the digits at offsets 2042
    // to 2046. The size must be at least 31, or the unsigned subtraction wraps round.
    text += std::string(size - text.size() - 5, ' ');
    text += "91234";
    return text;
}

// The value sits at the very end of the file, so the threshold that results shows exactly how many
// characters reached the parser.
TEST(ThermalConfig, TheFileIsReadIntoItsBufferAndNoFurther) {
    struct Case {
        size_t size;
        int32_t threshold;
    };
    // 2,048 bytes: the terminating NUL takes the last character; 3,000: the
    // buffer is filled and the rest ignored.
    const Case cases[] = {{2047, 91234}, {2048, 9123}, {3000, 95000}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.size);
        thermal_test::run([&] {
            // load_config() is given no lists of names, unlike parse(), and both managers are up
            // before it runs, as they are when the task starts.
            devices_manager_init();
            sensors_manager_init();
            const std::string text = file_of(k.size);
            ASSERT_EQ(efs_put(THERM_CONFIG_PATH, text.data(), static_cast<uint32_t>(text.size()), EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC | EFS_O_AUTODIR, 0644),
                      0);
            Config c(true);
            // A file too long for the buffer is not an error to the caller; it shows only in the
            // log and in what was parsed.
            EXPECT_EQ(load_config(&c.s, nullptr), 0);
            const setting_info *s = c.find("CPU-MONITOR0");
            // The 3,000-byte file's value lies beyond the buffer: the field
            // has no value there and the built-in threshold stays.
            EXPECT_EQ(s->tm.t[0].lvl_trig, k.threshold);
            if (k.size == 3000) {
                EXPECT_EQ(s->disable, 1) << "a field without its value";
                EXPECT_TRUE(thermal_test::logged(0, "the rest is ignored"));
            }
        });
    }
}

// A missing file gives an error code but does no harm to the list, which is why the task can
// ignore the result and start the monitor on the built-in sections.
TEST(ThermalConfig, NoFileLeavesTheBuiltInSections) {
    thermal_test::run([] {
        Config c(true);
        EXPECT_EQ(load_config(&c.s, nullptr), -5);
        EXPECT_EQ(c.count(), 5u);
        EXPECT_TRUE(thermal_test::logged(0, "Unable to open config file"));
    });
}

}  // namespace
