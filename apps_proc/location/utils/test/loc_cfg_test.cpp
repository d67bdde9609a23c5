// The configuration file and its tables.
#include <gtest/gtest.h>

#include "loc_cfg.h"
#include "loc_utils_test_util.h"

namespace {

using namespace loc_utils_test;

// Pins down how configuration text becomes settings: which lines count, how wide each value is
// stored and what remains when nothing is set. The first three cases read LOC_PATH_CONF into the
// global gLocCoreConf; the last two pass their own tables, whose rows tie a name to a target, a
// set flag, a type letter and a width. Targets and logging levels are globals or locals filled
// with marker values first, so an untouched one can be told from one written.
TEST(LocConf, LinesSetIgnoreAndKeepTheirWidths) {
    const struct {
        const char *text;
        // Expected values after the read. 40, 0, 1 and 3 are the built-in ones, so a row showing
        // them for a setting expects its line to be ignored or absent.
        uint32_t batch_size;
        // An 8-bit setting keeps the low byte: 300 - 256 = 44.
        uint8_t nmea_provider;
        uint8_t batch_all_pos;
        uint32_t accuracy;
    } rows[] = {
        {"BATCH_SIZE=20\n", 20, 0, 1, 3},
        {"  BATCH_SIZE = 20 \n", 20, 0, 1, 3},
        {"#BATCH_SIZE=20\n", 40, 0, 1, 3},
        {"\rBATCH_SIZE=20\n", 40, 0, 1, 3},
        // Both 8-bit settings side by side: the later does not clobber the earlier.
        {"BATCH_ALL_POS=7\nNMEA_PROVIDER=1\n", 40, 1, 7, 3},
        {"NMEA_PROVIDER=300\n", 40, 44, 1, 3},   // its own 8 bits only
        {"ACCURACY=-1\nBATCH_SIZE=abc\n", 0, 0, 1, 0xFFFFFFFFu},
        {"BATCH_SIZE=12x\nUNKNOWN=5\n=\n==\n=5\nBATCH_SIZE\n", 12, 0, 1, 3},
        {"BATCH_SIZE=20", 20, 0, 1, 3},          // last line without LF
    };
    with_files([&] {
        for (const auto &r : rows) {
            put(LOC_PATH_CONF, r.text);
            // The rows share one global, so each read must also bring back the built-in values:
            // the third row expects 40 right after the second left 20.
            loc_core_conf_read(nullptr);
            EXPECT_EQ(gLocCoreConf.batch_size, r.batch_size) << r.text;
            EXPECT_EQ(gLocCoreConf.nmea_provider, r.nmea_provider) << r.text;
            EXPECT_EQ(gLocCoreConf.batch_all_pos, r.batch_all_pos) << r.text;
            EXPECT_EQ(gLocCoreConf.accuracy, r.accuracy) << r.text;
            // No row names this setting, so it shows whether a neighbouring write spilled over.
            EXPECT_EQ(gLocCoreConf.singleshot_timeout, 60000u) << r.text;
        }
    });
}

TEST(LocConf, TheRestOfALineLongerThanTheBufferIsNotALineOfItsOwn) {
    with_files([] {
        // 159 characters fit; what follows is part of the comment.
        put(LOC_PATH_CONF, "#" + std::string(170, 'x') + "BATCH_SIZE=5\nACCURACY=2\n" + std::string(300, '=') + "\nMODE=4\n");
        loc_core_conf_read(nullptr);
        // The first 159 characters are '#' and 158 x. The other 12 x and BATCH_SIZE=5 still belong
        // to the comment, so 40 stays.
        EXPECT_EQ(gLocCoreConf.batch_size, 40u);
        EXPECT_EQ(gLocCoreConf.accuracy, 2u);
        // MODE follows a second overlong line, 300 '=' signs, and must still be read.
        EXPECT_EQ(gLocCoreConf.mode, 4u);
    });
}

TEST(LocConf, AMissingFileLeavesTheBuiltInValues) {
    with_files([] {
        // Set beforehand so that the check at the end shows the read left it alone.
        loc_debug_level = 255;
        loc_core_conf_read(nullptr);
        const loc_core_conf &c = gLocCoreConf;
        EXPECT_EQ(c.location_enabled, 1u);
        EXPECT_EQ(c.batch_size, 40u);
        EXPECT_EQ(c.accuracy, 3u);
        EXPECT_EQ(c.singleshot_timeout, 60000u);
        EXPECT_EQ(c.wwan_accuracy_threshold, 1000u);
        EXPECT_EQ(c.nmea_provider, 0u);
        EXPECT_EQ(c.batch_all_pos, 1u);
        EXPECT_EQ(c.vorn_int_dl_wait_time, 5u);
        EXPECT_EQ(c.vorn_int_dl_retry_limit, 5u);
        EXPECT_EQ(c.nmea_for_intermediate_pos, 1u);
        EXPECT_EQ(loc_debug_level, 255u);
    });
}

TEST(LocConf, LoggingSettingsAndTheRowsOfOtherTables) {
    with_files([] {
        put(LOC_PATH_CONF, "DEBUG_LEVEL = 3\nTIMESTAMP=1\nWPN_URL = 9\nMODE=2\n");
        uint32_t url = 77;
        uint32_t mode = 0;
        // 9 is neither 0 nor 1, so both flags prove that the read wrote them.
        uint8_t url_set = 9, mode_set = 9;
        const loc_cfg_row table[] = {{"WPN_URL", &url, &url_set, 's', 4}, {"MODE", &mode, &mode_set, 'n', 4}};
        // Must start before the read, or the message about the text row would be missed.
        diag_test::capture_f3();
        loc_read_conf(LOC_PATH_CONF, table, 2);
        EXPECT_EQ(url, 77u);   // a text row keeps its value
        EXPECT_EQ(url_set, 0);
        EXPECT_EQ(mode, 2u);
        EXPECT_EQ(mode_set, 1);
        // The logging settings are taken from the file although the table has no row for them.
        EXPECT_EQ(loc_debug_level, 3u);
        EXPECT_EQ(loc_timestamp, 1u);
        const auto texts = diag_test::drain_texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), "loc_set_config_entry: PARAM WPN_URL parameter type must be n"),
                  texts.end());
        // Puts the globals back for the tests that follow.
        loc_debug_level = 255;
        loc_timestamp = 0;
    });
}

TEST(LocConf, TextInMemorySetsEveryRowItNames) {
    uint32_t a = 0, b = 0;
    uint8_t a_set = 0, b_set = 0;
    const loc_cfg_row table[] = {{"A", &a, &a_set, 'n', 4}, {"B", &b, &b_set, 'n', 4}};
    const char text[] = "A=1\nB=2\nA=3\n";
    // The last row named is set too; the reading stops once all were.
    EXPECT_EQ(loc_update_conf(text, int32_t(sizeof text - 1), table, 2), 2);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(loc_update_conf(nullptr, 4, table, 2), -1);
    EXPECT_EQ(loc_update_conf(text, 0, table, 2), -1);
    EXPECT_EQ(loc_set_config_entry(nullptr, "A", 1), -1);
}

}  // namespace
