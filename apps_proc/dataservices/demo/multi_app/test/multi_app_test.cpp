// The multi-application harness on a virtual-time kernel with its two real
// tasks: console words split by "-app", records run by work functions that
// stand in for the demo commands, the console report read back from the
// debug UART and the log lines from the diagnostic output.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "blv_uart_testing.h"
#include "diag_test_util.h"
#include "multi_app.h"
#include "multi_app_testing.h"
#include "zvrt.h"
#include "zvrt_test_util.h"

namespace {

// One run as the work function saw it. The thread name lets a test prove that the application's
// own task made the call, not the caller of run_row.
struct Ran {
    uint32_t app;
    std::vector<std::string> words;
    std::string thread;
};
std::vector<Ran> g_ran;
// What work returns next: the tests expect a success report for 0, a failure report for 1 and the
// usage of the row for 2.
int32_t g_result;
zvrt_signal g_release;
bool g_hold;

// Stands in for a demo command. Each text is copied before it is freed, because the record in
// g_ran must outlive the words.
int32_t work(uint32_t count, zvcli_parameter *params, uint32_t app) {
    Ran r{app, {}, ""};
    for (uint32_t i = 0; i < count; ++i) {
        r.words.emplace_back(params[i].text);
        free(params[i].text);  // the work releases the words
    }
    char name[32] = "";
    zvrt_thread_get_name(name, sizeof name);
    r.thread = name;
    g_ran.push_back(r);
    // The wait comes after the push, so a held command already shows in g_ran while its
    // application still counts as busy.
    if (g_hold) zvrt_signal_wait(&g_release, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
    return g_result;
}

const zvcli_command_row kRows[] = {
    {nullptr, 0, "ping", "<host> [-app id]", "pings a host", nullptr},
    {nullptr, 0, "route", "[show]", "routes", nullptr},
};

// The words of a typed line as the console gives them.
struct Words {
    // The parameters point into these strings, so texts must not change after the constructor, and
    // a Words must not be copied: the copy's params would still point at the source's strings.
    std::vector<std::string> texts;
    std::vector<zvcli_parameter> params;
    explicit Words(const std::vector<std::string> &words) : texts(words) {
        for (std::string &t : texts) {
            zvcli_parameter p{t.data(), 0, 0};
            p.value_valid = zvcli_parse_integer(p.text, &p.value);
            params.push_back(p);
        }
    }
};

// Answers -1 when the option parser gives no split, otherwise the queue's answer: 0 accepted, 1
// refused by a busy application. The Words die on return, before the command need have run, so the
// split cannot depend on their buffers.
int32_t run_row(const std::vector<std::string> &words, uint8_t id = 1, uint32_t keep_id = 0) {
    Words w(words);
    // A nonzero keep_id leaves the application id among the words: "-app 0 5" reaches the work as
    // "0", "5" with it, and as "5" alone without.
    multi_app_split *split = multi_app_parse_app_option(uint32_t(w.params.size()), w.params.data(), keep_id);
    if (split == nullptr) return -1;
    split->cmd_id = id;
    split->row_table = kRows;
    split->row_number = 4;
    return multi_app_queue_split_cmd(split);
}

// Waits until both queues are empty and both tasks idle. Each sleep gives the tasks a chance to
// run; after 1000 ticks it gives up with false, so a stuck command fails the test instead of
// hanging it.
bool settle() {
    for (int i = 0; i < 1000; ++i) {
        if (multi_app_testing_queued(0) == 0 && multi_app_testing_queued(1) == 0 && multi_app_testing_busy(0) == 0 &&
            multi_app_testing_busy(1) == 0)
            return true;
        zvrt_thread_sleep_ticks(1);
    }
    return false;
}

// The text gathers over several commands, so a test that must not match older output clears the
// UART first.
std::string out() { return blv_uart_pending_text(); }
bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Runs body inside a kernel with both tasks started. The harness is forgotten before and after,
// since its tasks, locks and signals belong to one kernel and must not carry over into the next
// test.
template <typename F>
void with_tasks(F &&body) {
    multi_app_testing_forget();
    blv_uart_pending_clear();
    g_ran.clear();
    g_result = 0;
    g_hold = false;
    zvrt_test::in_os_kernel(
        [&] {
            // The signal is a global that outlives each kernel, so it is wiped before it is
            // created again.
            memset(&g_release, 0, sizeof g_release);
            ASSERT_EQ(zvrt_signal_init_default(&g_release), 0);
            ASSERT_EQ(zvcli_demo_start_tasks(), 0);
            EXPECT_TRUE(contains(out(), "Successfully Started App 0\r\r\n\r\r\n\rSuccessfully Started App 1\r"));
            // Forgetting the harness cleared the work table, so the ids the tests run are set
            // anew: 1 for ordinary commands, 97 for the one that only application 0 runs.
            multi_app_testing_work_set(1, work);
            multi_app_testing_work_set(97, work);
            body();
            // A failed ASSERT in body leaves only body, so this still runs. The flag is cleared
            // before the signal is set; otherwise a command starting afterwards would block and
            // settle would time out.
            g_hold = false;
            zvrt_signal_set(&g_release, 1);
            EXPECT_TRUE(settle());
        },
        10);
    multi_app_testing_forget();
}

TEST(MultiApp, TheAppOptionAddressesEitherOrBothApplications) {
    with_tasks([] {
        struct Case {
            std::vector<std::string> words;
            uint32_t keep_id;
            std::vector<std::pair<uint32_t, std::vector<std::string>>> runs;  // by application
        } cases[] = {
            {{"127.0.0.1"}, 0, {{0, {"127.0.0.1"}}}},
            {{"-app", "1", "127.0.0.1"}, 0, {{1, {"127.0.0.1"}}}},
            {{"x", "-app", "0", "a", "-app", "1", "b"}, 0, {{0, {"a"}}, {1, {"b"}}}},
            {{"-app", "1", "a", "-app", "1", "b"}, 0, {{1, {"a"}}, {1, {"b"}}}},
            {{"1", "obj"}, 1, {{1, {"1", "obj"}}}},
            {{"-app", "0", "5"}, 1, {{0, {"0", "5"}}}},
            {{}, 0, {{0, {}}}},
            {{"obj"}, 1, {}},  // no id word: no half at all
        };
        for (const Case &c : cases) {
            g_ran.clear();
            // The call answers 0 even for "obj" with keep_id set, where nothing is queued: a line
            // without a half to run differs from a refused one, which gives -1.
            EXPECT_EQ(run_row(c.words, 1, c.keep_id), 0);
            ASSERT_TRUE(settle());
            std::vector<std::pair<uint32_t, std::vector<std::string>>> got;
            for (const Ran &r : g_ran) got.emplace_back(r.app, r.words);
            // The two tasks may finish in either order, so the runs are sorted by application and
            // words; the expected lists must be written in that order.
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, c.runs) << (c.words.empty() ? "(none)" : c.words[0]);
            for (const Ran &r : g_ran) EXPECT_EQ(r.thread, r.app == 0 ? "Multi Thread 0" : "Multi Thread 1");
        }
        EXPECT_TRUE(contains(out(), "Successfully processed the command on App 0\n\r"));
        EXPECT_TRUE(contains(out(), "Successfully processed the command on App 1\n\r"));
    });
}

TEST(MultiApp, BadOptionsAreReportedAndNothingRuns) {
    with_tasks([] {
        struct Case {
            std::vector<std::string> words;
            const char *printed;
        } cases[] = {
            {{"-app", "2", "h"}, "\r\n\rERROR : App ID is not valid!! Valid Ids are: 0/1\r\r\n\r"},
            {{"-app", "-1"}, "ERROR : App ID is not valid!! Valid Ids are: 0/1\r"},
            {{"h", "-app"}, "ERROR : -app option should be followed by a valid integer specifying the App ID\r"},
            {{"-app", "x", "h"}, "ERROR : -app option should be followed by a valid integer specifying the App ID\r"},
            {{"-app", "0", "-app", "1", "-app", "0"}, "ERROR : Can give -app option atmost TWICE\r"},
            {{"-app", "0", "-app", "1", "-app", "7"}, "ERROR : App ID is not valid!! Valid Ids are: 0/1\r"},
        };
        // The last two cases fix the order of the checks: a third "-app 0" is reported as too many
        // options, but a third "-app 7" as a bad id, so the id is judged before the number of
        // options.
        for (const Case &c : cases) {
            blv_uart_pending_clear();
            EXPECT_EQ(run_row(c.words), -1);
            EXPECT_TRUE(contains(out(), c.printed)) << out();
        }
        ASSERT_TRUE(settle());
        EXPECT_TRUE(g_ran.empty());
    });
}

// A half of 21 words fills the record's 20 entries: the work gets 20, and
// the word left out is released (the leak checker of the sanitizer build
// sees it otherwise).
TEST(MultiApp, AHalfOfTwentyOneWordsReachesItsWorkAsTwenty) {
    with_tasks([] {
        std::vector<std::string> words;
        for (int i = 0; i < 21; ++i) words.push_back("w" + std::to_string(i));
        EXPECT_EQ(run_row(words), 0);
        ASSERT_TRUE(settle());
        ASSERT_EQ(g_ran.size(), 1u);
        EXPECT_EQ(g_ran[0].words.size(), 20u);
        // The words are w0 to w20, so w19 as the last one shows that the tail is cut and not the
        // head.
        EXPECT_EQ(g_ran[0].words.back(), "w19");
    });
}

TEST(MultiApp, ABusyApplicationRefusesTheNextCommandAndTheOtherAccepts) {
    with_tasks([] {
        g_hold = true;
        EXPECT_EQ(run_row({"long"}), 0);
        // Accepting a command only queues it, so the test waits until the task has taken it up
        // before expecting a refusal.
        for (int i = 0; i < 100 && multi_app_testing_busy(0) == 0; ++i) zvrt_thread_sleep_ticks(1);
        ASSERT_EQ(multi_app_testing_busy(0), 1u);
        blv_uart_pending_clear();
        EXPECT_EQ(run_row({"second"}), 1);
        EXPECT_TRUE(contains(out(), "ERROR : Cannot run the current command on App 0 as the previous command is in "
                                    "process\r"));
        // Application 0 is already waiting on the signal, so clearing the flag does not free it;
        // it only keeps "other" on application 1 from blocking too.
        g_hold = false;
        EXPECT_EQ(run_row({"-app", "1", "other"}), 0);
        // settle would not do here, because application 0 stays busy until the signal is set
        // below.
        for (int i = 0; i < 100 && g_ran.size() < 2; ++i) zvrt_thread_sleep_ticks(1);
        ASSERT_EQ(g_ran.size(), 2u);
        EXPECT_EQ(g_ran[1].app, 1u);
        zvrt_signal_set(&g_release, 1);
        ASSERT_TRUE(settle());
        EXPECT_EQ(g_ran.size(), 2u);  // "second" never ran
    });
}

TEST(MultiApp, ResultsAndUnhandledIdsAreReported) {
    with_tasks([] {
        g_result = 2;
        EXPECT_EQ(run_row({"h"}), 0);
        ASSERT_TRUE(settle());
        // The usage is numbered as the interpreter numbers rows (first row 4).
        EXPECT_TRUE(contains(out(), "\n\r4: ping <host> [-app id]\n\r    pings a host\n\r"));
        g_result = 1;
        EXPECT_EQ(run_row({"-app", "1", "h"}), 0);
        ASSERT_TRUE(settle());
        EXPECT_TRUE(contains(out(), "Failed to process the command on App 1\n\r"));

        diag_test::capture_f3();
        g_ran.clear();
        blv_uart_pending_clear();
        g_result = 0;
        EXPECT_EQ(run_row({"-app", "1", "h"}, 97), 0);  // no entry on application 1
        EXPECT_EQ(run_row({"-app", "0", "h"}, 97), 0);
        EXPECT_EQ(run_row({"h"}, 12), 0);
        EXPECT_EQ(run_row({"h"}, 110), 0);  // out of range: dropped
        ASSERT_TRUE(settle());
        // Only id 97 on application 0 reaches work, although all four calls were accepted with 0.
        ASSERT_EQ(g_ran.size(), 1u);
        EXPECT_EQ(g_ran[0].app, 0u);
        EXPECT_TRUE(contains(out(), "Failed to process the command on App 1\n\r"));
        // Id 97 succeeded on application 0 with g_result 0, so this failure report cannot come
        // from its run.
        EXPECT_TRUE(contains(out(), "Failed to process the command on App 0\n\r"));
        int unhandled = 0, range = 0;
        for (const diag_decode::Message &m : diag_test::drain_messages()) {
            if (m.ss_id != 65) continue;
            if (m.text == "Command ID 97 not handled" && m.level == 8 && m.file == "multi_app_cmdq_2.c") ++unhandled;
            if (m.text == "Command ID 12 not handled") ++unhandled;
            if (m.text == "Command ID Range check failed") ++range;
        }
        // Id 97 on application 1 and id 12 on application 0 make the two.
        EXPECT_EQ(unhandled, 2);
        EXPECT_EQ(range, 1);
    });
}

}  // namespace
