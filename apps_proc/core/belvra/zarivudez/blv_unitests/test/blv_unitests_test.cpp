// The unit-test group's rows: its table and run list, "start_all" over a
// list with a failing test, and the rows that run on a host kernel in
// virtual time (files, timers, the message loop, sleeps, the version order
// and floating point).
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "blv_loop.h"
#include "blv_loop_testing.h"
#include "blv_modfile.h"
#include "blv_timer_testing.h"
#include "blv_uart_testing.h"
#include "zvcli_row_testing.h"
#include "cms.h"
#include "efs.h"
#include "lte_cm.h"
#include "blv_unitests.h"
#include "efs_pending_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "timer_test_util.h"
#include "zv_kernel_test.h"
#include "zvapi_fs_lock.h"

namespace {

// Searches the live group for an exact name and returns a pointer into its table, or null when no
// row has that name.
const zvcli_command_row *row(const char *name) {
    const zvcli_command_group *g = blv_unitests_group();
    for (uint32_t i = 0; i < g->row_count; ++i)
        if (strcmp(g->rows[i].name, name) == 0) return &g->rows[i];
    return nullptr;
}

// The handler's result together with the text it printed. A result of -1 with the text "no row"
// and the name means that the lookup failed and no handler ran.
struct Outcome {
    int32_t result;
    std::string printed;
};

// "row word ...": the row's handler with the words as parameters.
Outcome run(const std::string &line) {
    std::vector<std::string> words;
    // Splits at single spaces. For "msg_api full" the first word ends at 7, the search goes on at
    // 8, and the second finds no space and moves to the end, 12. Two spaces in a row would give an
    // empty word.
    for (size_t at = 0; at < line.size();) {
        const size_t end = line.find(' ', at);
        words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? line.size() : end + 1;
    }
    // The first word is read without a check, so a line must hold at least a row name.
    const zvcli_command_row *r = row(words[0].c_str());
    if (r == nullptr) return {-1, "no row " + words[0]};
    std::vector<std::string> args(words.begin() + 1, words.end());
    // Output still pending from an earlier run is dropped first, so the text returned belongs to
    // this row alone.
    blv_uart_pending_clear();
    const int32_t rc = zvcli_testing::run_row(r, args);
    return {rc, blv_uart_pending_text()};
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The sampled rows are checked at fixed positions, so a row inserted or moved in the table shows
// up here even when its own texts are right.
TEST(Unitests, TheGroupHoldsItsRowsInOrderAndStartAllRunsTheMarkedOnes) {
    const zvcli_command_group *g = blv_unitests_group();
    EXPECT_STREQ(g->name, "unitests");
    // This one is an assertion that ends the test, because the cases below index the table up to
    // row 27.
    ASSERT_EQ(g->row_count, 28u);
    struct Case {
        uint32_t index;
        const char *name, *usage, *description;
    } const cases[] = {
        {0, "start_all", "start_all_usage", "starts all tests automatically"},
        {1, "test_unitests", "test_unitests_usage", "description of test_unitests"},
        {6, "file_api", "file_api_usage", "description of file_api"},
        {16, "platform_i2c_read_write", "platform_i2c_read_write", "description of platform_i2c_read_write"},
        {20, "fota_get_url", "fota_get_url_usage", "Get FOTA URL"},
        {21, "fota_compare_version", "fota_compare_version_usage", "Compare Version"},
        {22, "tx_thread_sleep_api", "tx_thread_sleep_api <msec>", "tx_thread_sleep api"},
        {23, "floating_point_unit", "floating_point_unit_usage", "description of floating_point_unit"},
        {27, "gps_location_save_load_getlast", "gps_location_save_load_getlast_usage",
         "description of gps_location_save_load_getlast"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(g->rows[c.index].name, c.name);
        EXPECT_STREQ(g->rows[c.index].usage, c.usage) << c.name;
        EXPECT_STREQ(g->rows[c.index].description, c.description) << c.name;
        EXPECT_EQ(g->rows[c.index].run_in_thread, 0u);
        EXPECT_EQ(g->rows[c.index].abort_handler, nullptr);
    }
    // The run list: every row but start_all, the ADC and the I2C rows, in order.
    std::vector<std::string> want;
    // Counting starts at 1 to leave out "start_all", which would otherwise run itself. The
    // expected list is built from the table, so a new row is expected in the run list too unless
    // it is named here.
    for (uint32_t i = 1; i < g->row_count; ++i) {
        const std::string name = g->rows[i].name;
        if (name != "platform_adc_and_temp_read" && name != "platform_i2c_read_write") want.push_back(name);
    }
    std::vector<std::string> got;
    // The run list has no count; an entry with a null name ends it.
    for (const blv_unitests_entry *e = blv_unitests_run_list(); e->name != nullptr; ++e) {
        got.push_back(e->name);
        // The list and the table must hold the same function for a name, so that running a row
        // alone and running it through the list test the same thing.
        EXPECT_EQ(e->handler, row(e->name)->handler) << e->name;
    }
    // Comparing the vectors checks the order as well as the names. The 25 below are the 28 rows
    // less "start_all" and the two left out above.
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.size(), 25u);
}

int32_t passes(uint32_t, zvcli_parameter *) { return 0; }
int32_t fails(uint32_t, zvcli_parameter *) { return 1; }
// Starts at a value that neither run below passes, so the expected 1 shows that the handler was
// really called.
uint32_t g_seen_count = 99;
int32_t counts(uint32_t count, zvcli_parameter *) {
    g_seen_count = count;
    return 0;
}

// The failing entry stands in the middle on purpose: the third line proves that the run goes on
// after it, and the result of 1 that a later pass does not cover up the failure.
TEST(Unitests, OneFailingTestPrintsItsFailLineTheRestStillRunAndTheWholeFails) {
    // The entry with two nulls ends the list, as in the real one.
    const blv_unitests_entry list[] = {{"first", passes}, {"second", fails}, {"third", counts}, {nullptr, nullptr}};
    char word[] = "x";
    zvcli_parameter p{word, 0, 0};
    blv_uart_pending_clear();
    EXPECT_EQ(blv_unitests_run(list, 1, &p), 1);
    EXPECT_EQ(std::string(blv_uart_pending_text()),
              "-----first PASS-----\n\r-----second FAIL-----\n\r-----third PASS-----\n\r");
    EXPECT_EQ(g_seen_count, 1u) << "each test gets the parameters of the run";
    const blv_unitests_entry good[] = {{"first", passes}, {"third", counts}, {nullptr, nullptr}};
    blv_uart_pending_clear();
    // A run without parameters passes a count of 0 and a null pointer on. The 0 expected next
    // replaces the 1 left by the first run, so it too proves a call.
    EXPECT_EQ(blv_unitests_run(good, 0, nullptr), 0);
    EXPECT_EQ(g_seen_count, 0u);
}

// The four lines cover equal, greater, less and the empty string, which has to sort before a real
// version. The number after the tag goes with the relation: 011 with ==, 015 with > and 013 with
// <.
TEST(Unitests, TheVersionOrderPassesOnlyWithTheEmptyStringFirst) {
    const Outcome out = run("fota_compare_version");
    EXPECT_EQ(out.result, 0) << out.printed;
    EXPECT_TRUE(has(out.printed, "[FOTA] 011: [00.00.00.002-589-Rev.git.5e1f3a7] == [00.00.00.002-589-Rev.git.5e1f3a7]\r\n"));
    EXPECT_TRUE(has(out.printed, "[FOTA] 015: [00.00.00.003-589-Rev.git.5e1f3a7] > [00.00.00.002-589-Rev.git.5e1f3a7]\r\n"));
    EXPECT_TRUE(has(out.printed, "[FOTA] 013: [MPSS.AT.4.3.c2-00122-4-Rev.git.1b7d09e] < "));
    EXPECT_TRUE(has(out.printed, "[FOTA] 013: [] < [01.02.03.004-Rev.git.9a0c4d2]\r\n")) << out.printed;
}

// The whole output is compared, not a part of it, so an extra line or a changed line ending fails
// a case. The last case expects a result of 2 and no text, since msg_api refuses an unknown word
// before its first print.
TEST(Unitests, SimpleRowsPrintTheirLines) {
    struct Case {
        const char *line;
        int32_t result;
        const char *printed;
    } const cases[] = {
        {"test_unitests", 0, "Hello unitests function\n\r"},
        {"floating_point_unit", 0,
         "pass: casting integer to double\r\npass: casting double to integer\r\npass: convert double to string\r\n"},
        {"debug_api", 0,
         "[debug_api] Start testing\n\r[debug_api] test printfDebug\n\rat_printfDebug success\n\r"
         "[debug_api] test OutputString\n\rat_OutputString success\n\r[debug_api] test at_sprintf\n\r"
         "at_sprintf success\n\r[debug_api] test at_vsprintf\n\rat_vsprintf success\n\r"},
        {"memory_api", 0,
         "[memory_api] Start testing\n\r[memory_api] at_malloc() success\n\r[memory_api] write memory success\n\r"
         "[memory_api] at_mfree() success\n\r"},
        // no version texts in this environment: the record stays all zeros
        {"version_api", 1, "[version_api] Start testing\n\r"},
        {"msg_api other", 2, ""},
    };
    for (const Case &c : cases) {
        const Outcome out = run(c.line);
        EXPECT_EQ(out.result, c.result) << c.line;
        EXPECT_EQ(out.printed, c.printed) << c.line;
    }
}

// Runs a body on a fresh kernel with the environment started. A fatal assertion inside the body
// returns from the body only, so the environment is still shut down afterwards.
template <typename F>
void with_kernel(F &&body) {
    // The loop's state outlives a kernel, so it is forgotten both before the run and after it;
    // otherwise one test would see the loop of another.
    blv_loop_testing_forget();
    blv_uart_pending_clear();
    zv_test::run_in_kernel([&] {
        // When this start fails, the assertion leaves the lambda, and neither the body nor the
        // shutdown runs.
        ASSERT_EQ(fw_env_testing_ram_start(), 0);
        body();
        fw_env_core_deinit();
    });
    blv_loop_testing_forget();
}

// Virtual time makes the sleeps exact, which is why 250 ms can be expected as 250 ms and 100%. A
// request of 0 ms has no ratio to its actual time and must print 0%.
TEST(Unitests, SleepAccuracyWithZeroPrintsZeroPercentAndTheListPasses) {
    with_kernel([] {
        const Outcome zero = run("tx_thread_sleep_api 0");
        EXPECT_EQ(zero.result, 0);
        EXPECT_TRUE(has(zero.printed, "tx_thread_sleep(0 ms) => ")) << zero.printed;
        EXPECT_TRUE(has(zero.printed, " ms (0%)\r\n")) << zero.printed;
        const Outcome one = run("tx_thread_sleep_api 250");
        EXPECT_EQ(one.printed, "tx_thread_sleep(250 ms) => 250 ms (100%)\r\n");
        const Outcome all = run("tx_thread_sleep_api");
        EXPECT_EQ(all.result, 0) << all.printed;
        EXPECT_TRUE(has(all.printed, "pass: tx_thread_sleep(5000 ms) => 5000 ms (100%)\r\n")) << all.printed;
    });
}

// The run without the loop has to come first, since nothing in this test takes the loop down again
// once it is up. It fails because no heartbeat is counted in its six seconds.
TEST(Unitests, MessageLoopRowFailsWithoutHeartbeatsAndPassesWithThem) {
    with_kernel([] {
        // the loop is not up: the heartbeats its handler start reach nobody
        const Outcome off = run("msg_api");
        EXPECT_EQ(off.result, 1) << off.printed;
        EXPECT_FALSE(has(off.printed, "[OEM_HEART_BEAT_MSG]")) << off.printed;
        // From here on the handler started by msg_api receives messages, and the same row must now
        // pass.
        ASSERT_EQ(blv_loop_init(), 0);
        const Outcome on = run("msg_api");
        EXPECT_EQ(on.result, 0) << on.printed;
        EXPECT_TRUE(has(on.printed, "[OEM_HEART_BEAT_MSG], SIZE=4, uptime=")) << on.printed;
        // This mode returns a pass when it reaches its end, so the printed lines are what shows
        // that the slow handler was called.
        const Outcome full = run("msg_api full");
        EXPECT_EQ(full.result, 0);
        EXPECT_TRUE(has(full.printed, "TEST START\n\r")) << full.printed;
        EXPECT_TRUE(has(full.printed, "full_cb: Got [")) << full.printed;
        EXPECT_TRUE(has(full.printed, "TEST DONE\n\r"));
        tx_thread_sleep(100);
    });
}

TEST(Unitests, FileApiPassesAndLeavesTheLockAsItFoundIt) {
    zv_test::run_in_kernel([] {
        efs_pending_reset();
        zvapi_FS_lock_init();
        // The second round takes the lock first, so the row is tried from both states, and its
        // output must be the same in each.
        for (const bool locked : {false, true}) {
            if (locked) {
                ASSERT_EQ(at_fs_lock(), 0u);
            }
            const Outcome out = run("file_api");
            EXPECT_EQ(out.result, 0) << out.printed;
            EXPECT_EQ(out.printed,
                      "common_file_api_test() = 0 - Passed\n\r"
                      "lock_file_api_lock_and_write_test() = 0 - Passed\n\r"
                      "lock_file_api_lock_and_read_test() = 0 - Passed\n\r"
                      "lock_file_api_lock_and_update_test() = 0 - Passed\n\r");
            // The row locks and unlocks for its own tests; the state it was called in has to be
            // back afterwards.
            EXPECT_EQ(at_fs_islock() != 0, locked);
            // Both names are looked for, so a file left behind before or after the rename is
            // noticed.
            EXPECT_EQ(file_exist("TEST_FILE"), 0);
            EXPECT_EQ(file_exist("TEST_FILE_RENAMED"), 0);
        }
        // Releases the lock taken for the second round.
        at_fs_unlock();
    });
}

// Timer 6 is started with 5000, 3000 and 2000 ms in turn, and only the last may count. Timers 4, 7
// and 8 are stopped or killed before their time, so no firing line of theirs may appear.
TEST(Unitests, TimersFireOnTimeAndARestartWithAShorterDelayCountsFromTheRestart) {
    blv_timer_testing_forget();
    blv_uart_pending_clear();
    timer_test::with_timers([] {
        const Outcome out = run("timer_api");
        EXPECT_EQ(out.result, 0) << out.printed;
        EXPECT_TRUE(has(out.printed, "test passed\n\r")) << out.printed;
        // timer 6 was last restarted with 2000 ms; it fired about 2 s after that
        const size_t at = out.printed.find("timer [6], ac_delay: [   2.");
        EXPECT_NE(at, std::string::npos) << out.printed;
        // The noted delay must be that of the last start, which together with the line above ties
        // the firing to the restart.
        EXPECT_TRUE(has(out.printed, "timer [6], delay:    [   2.000 ] "));
        EXPECT_FALSE(has(out.printed, "== TM #7,"));
        EXPECT_FALSE(has(out.printed, "== TM #8,"));
        EXPECT_FALSE(has(out.printed, "== TM #4,"));
        // with a parameter it prints nothing and still checks
        EXPECT_EQ(run("timer_api quiet").printed, "");
    });
    blv_timer_testing_forget();
}

// Each case checks two things: the profile read back from the modem holds the expected password,
// and the row's output shows only asterisks for it.
TEST(Unitests, TheProfileRowTakesItsPasswordFromTheSettingAndNeverPrintsIt) {
    zv_test::run_in_kernel([] {
        efs_pending_reset();
        efs_mkdir("/belvra_cfg", 0755);
        // the store changes files that exist
        for (const char *path : {"/belvra_cfg/pdn_context.conf", BLV_UNITESTS_CONF})
            efs_close(efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644));
        struct Case {
            const char *setting;   // null: no setting
            const char *stored;
        } const cases[] = {
            {nullptr, "tkey"},
            {"wxyz", "wxyz"},
            {"abcdefghijklmnopqrstuvwxyzabcdefghij", "tkey"},   // longer than the profile's field
        };
        // The order matters: a setting written by one case stays in the store, so the case without
        // a setting can only come first. The last text has 36 characters, and the default is
        // expected in its place.
        for (const Case &c : cases) {
            if (c.setting != nullptr) {
                ASSERT_EQ(cms_set_str(BLV_UNITESTS_CONF, "test_password", c.setting), 0);
            }
            const Outcome out = run("cm_set_read_conf");
            EXPECT_EQ(out.result, 0) << out.printed;
            EXPECT_TRUE(has(out.printed, "read_attachapn:APN_IMS\n\rread_apn:internet\n\rread_username:test\n\r"
                                         "read_password:****\n\rread_authtype:0\n\rread_pdptype:0\n\r"
                                         "read_roaming_enable:0\n\r"))
                << out.printed;
            // The expected password is searched for in the whole output, not just in its own line.
            EXPECT_FALSE(has(out.printed, c.stored)) << out.printed;
            ModemConnInfo info{};
            at_readModemConnInfo(&info);
            EXPECT_STREQ(info.password, c.stored);
        }
    });
}

}  // namespace
