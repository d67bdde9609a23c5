// The daemon's files and what it does with bad input: the settings file,
// the key=value reader, the modem configuration's backup, the requests it
// drops, the votes it refuses, and a PSM time too short to power down for.
#include <gtest/gtest.h>

#include <string>

#include "psm_test_util.h"

namespace {

using namespace psm_test;

TEST(PsmFiles, TheSettingsFileIsReadWithItsCorrections) {
    struct Case {
        std::string text;
        // Fields in order: enabled, pin, bootup delay, inactivity timer, hibernation threshold,
        // pull duration, suppress. An enable flag of 5 or -1 becomes 0, a suppress flag of 7
        // becomes 1, and a negative pin falls back to 10. Text that is no number reads as 0, so
        // BOOTUP_DELAY=x gives 0 and not the default 13.
        psm_server_config want;
    } const cases[] = {
        {"", {0, 10, 13, 0, 0, 1800, 1}},
        {"GPIO_ENABLED=5\nPON_SUPPRESS=7\n", {0, 10, 13, 0, 0, 1800, 1}},
        {"GPIO_ENABLED=1\r\nGPIO_PIN_NUMBER=-4\r\nPON_SUPPRESS=0\r\n", {1, 10, 13, 0, 0, 1800, 0}},
        {"HIBERNATION_THRESHOLD=600\nBOOTUP_DELAY=20\nINACTIVITY_TIMER=30\nPSM_PULL_DEFAULT_DURATION=60\n"
         "GPIO_PIN_NUMBER=3\nGPIO_ENABLED=-1\n",
         {0, 3, 20, 30, 600, 60, 1}},
        {"PON_SUPPRESS=0\nPON_SUPPRESS=1\n", {0, 10, 13, 0, 0, 1800, 1}},   // the last line wins
        // Numbers beyond 32 bits are held at its ends, not wrapped.
        {"HIBERNATION_THRESHOLD=99999999999\nGPIO_PIN_NUMBER=-99999999999\nBOOTUP_DELAY=x\n",
         {0, 10, 0, 0, INT32_MAX, 1800, 1}},
    };
    with_psm([&] {
        for (const Case &c : cases) {
            // An empty text stands for no file at all, which must give the defaults.
            if (c.text.empty()) efs_unlink(PSM_CONFIG_FILE);
            else put_file(PSM_CONFIG_FILE, c.text);
            // Each read starts from the defaults again: the fifth case expects pin 10 and delay 13
            // although the fourth set 3 and 20.
            psm_core_read_config_file();
            const psm_server_config &got = psm_core_config();
            EXPECT_EQ(got.gpio_enabled, c.want.gpio_enabled) << c.text;
            EXPECT_EQ(got.gpio_pin, c.want.gpio_pin) << c.text;
            EXPECT_EQ(got.bootup_delay, c.want.bootup_delay) << c.text;
            EXPECT_EQ(got.inactivity_timer, c.want.inactivity_timer) << c.text;
            EXPECT_EQ(got.hibernation_threshold, c.want.hibernation_threshold) << c.text;
            EXPECT_EQ(got.pull_default_duration, c.want.pull_default_duration) << c.text;
            EXPECT_EQ(got.pon_suppress, c.want.pon_suppress) << c.text;
        }
    }, false);
}

TEST(PsmFiles, TheKeyValueReader) {
    with_psm([] {
        // Longer than a field can hold, to show where keys are cut.
        const std::string long_key(300, 'K');
        put_file("/ril/psm/kv", "A=1\nA=2\r\nKEY=value\r\n" + long_key + "=9\nno equals\nB=" + std::string(200, 'v') +
                                    "\nlast=without line feed");
        psm_kv_list *kv = psm_kv_read("/ril/psm/kv");
        ASSERT_NE(kv, nullptr);
        int32_t n = 0;
        // The reader copies text into the caller's buffer, which must have room for the longest
        // value kept, 127 characters and the NUL.
        char text[PSM_KV_FIELD];
        // The third argument picks the form of the result: 0 a number, 1 text. A key given twice
        // yields its last value, here 2.
        EXPECT_EQ(psm_kv_get(kv, "A", 0, &n), 1);
        EXPECT_EQ(n, 2);
        EXPECT_EQ(psm_kv_get(kv, "KEY", 1, text), 1);
        // The carriage return before the line feed is not part of the value.
        EXPECT_STREQ(text, "value");
        // Keys are stored cut to 127 characters, but the key asked for is not cut, so the full 300
        // characters below find nothing.
        EXPECT_EQ(psm_kv_get(kv, std::string(127, 'K').c_str(), 0, &n), 1);
        EXPECT_EQ(n, 9);
        EXPECT_EQ(psm_kv_get(kv, long_key.c_str(), 0, &n), 0);
        // A line without an equals sign becomes a key as a whole, its line feed included, with an
        // empty value.
        EXPECT_EQ(psm_kv_get(kv, "no equals\n", 1, text), 1);
        EXPECT_STREQ(text, "");
        EXPECT_EQ(psm_kv_get(kv, "B", 1, text), 1);
        // Values are cut like keys, 200 characters to 127.
        EXPECT_EQ(std::string(text), std::string(127, 'v'));
        EXPECT_EQ(psm_kv_get(kv, "last", 1, text), 1);
        EXPECT_STREQ(text, "without line feed");
        // The key exists, but 2 is no known form, so the result is 0 as for a missing key.
        EXPECT_EQ(psm_kv_get(kv, "KEY", 2, text), 0);
        EXPECT_EQ(psm_kv_get(kv, "missing", 0, &n), 0);
        psm_kv_free(kv);
        EXPECT_EQ(psm_kv_read("/ril/psm/none"), nullptr);
        // A null list is taken as one without the key, so the result of a failed read can be
        // passed on to psm_kv_get.
        EXPECT_EQ(psm_kv_get(nullptr, "A", 0, &n), 0);
    }, false);
}

TEST(PsmFiles, TheBackupFileHoldsTheConfigurationInOrder) {
    with_psm([] {
        psm_modem_cfg &c = psm_zvmi_cfg();
        // Each value has a flag saying that it is known. Those left unset still get a line in the
        // backup: 0 for the active time, -1 for the bootup delay and the version.
        c.enabled_valid = 1, c.enabled = 1;
        c.threshold_valid = 1, c.threshold = 300;
        c.oos_valid = 1, c.oos_duration = 600;
        c.window_valid = 1, c.randomization_window = 60;
        ASSERT_EQ(psm_zvmi_write_backup(), 0);
        EXPECT_EQ(file_text(PSM_BACKUP_FILE),
                  "PSM_ENABLED=1\nPSM_THRESHOLD=300\nPSM_OOS_DURATION=600\nPSM_RANDOMIZATION_WINDOW=60\n"
                  "PSM_APP_ACTIVE_TIME=0\nPSM_BOOTUP_DELAY=-1\nPSM_MODEM_CAP_VERSION=-1\n");
        // Both updates write the backup themselves; nothing else does before the next check. The
        // two TAU lines appear only now, and the received time is the clock's value at that
        // moment.
        psm_zvmi_update_periodic_timer_info(3240);
        psm_zvmi_update_apps_active_time_info(62);
        EXPECT_EQ(file_text(PSM_BACKUP_FILE),
                  "PSM_ENABLED=1\nPSM_THRESHOLD=300\nPSM_OOS_DURATION=600\nPSM_RANDOMIZATION_WINDOW=60\n"
                  "PSM_PERIODIC_TAU_TIMER=3240\nPSM_PERIODIC_TAU_RCVD_TIME=1000020\nPSM_APP_ACTIVE_TIME=62\n"
                  "PSM_BOOTUP_DELAY=-1\nPSM_MODEM_CAP_VERSION=-1\n");
        // Read back at the next start: what was written comes back.
        psm_testing_reset();
        // The reset came first, so what is found now can only be from the file.
        ASSERT_EQ(psm_zvmi_read_backup(), 0);
        EXPECT_EQ(psm_zvmi_get_oos_duration(), 600u);
        EXPECT_EQ(psm_zvmi_cfg().active_time, 62u);
        EXPECT_EQ(psm_zvmi_get_bootup_adjustment(), -1);
        // The -1 written for an unknown version is read back as unknown, not as a version.
        EXPECT_EQ(psm_zvmi_cfg().version_valid, 0);
    }, false);
}

TEST(PsmFiles, TheBackupIsRewrittenOnlyWhenItsTextDiffers) {
    const std::string want = "PSM_ENABLED=1\nPSM_THRESHOLD=300\nPSM_OOS_DURATION=600\nPSM_RANDOMIZATION_WINDOW=0\n"
                             "PSM_APP_ACTIVE_TIME=0\nPSM_BOOTUP_DELAY=-1\nPSM_MODEM_CAP_VERSION=-1\n";
    // A file of mode 0600 holding text: a rewrite (remove and create)
    // leaves the mode a new backup gets instead.
    auto put_0600 = [](const std::string &text) {
        // The results are ignored because the directories may exist already.
        efs_mkdir("/ril", 0777);
        efs_mkdir(PSM_DIR, 0777);
        efs_unlink(PSM_BACKUP_FILE);
        ASSERT_EQ(efs_put(PSM_BACKUP_FILE, text.data(), uint32_t(text.size()), EFS_O_CREAT, 0600), 0);
        // The mode is set once more after creation, so it is exactly 0600, which the checks rely
        // on to recognize an untouched file.
        ASSERT_EQ(efs_chmod(PSM_BACKUP_FILE, 0600), 0);
    };
    auto mode = [] {
        efs_stat_info st{};
        // A missing file gives 0, which also differs from 0600; the check of the text that follows
        // a rewrite catches that case.
        return efs_stat(PSM_BACKUP_FILE, &st) == 0 ? st.st_mode & 0777u : 0u;
    };
    with_psm([&] {
        // These values must match the text in want; the window is left unset and so is written as
        // 0.
        psm_modem_cfg &c = psm_zvmi_cfg();
        c.enabled_valid = 1, c.enabled = 1;
        c.threshold_valid = 1, c.threshold = 300;
        c.oos_valid = 1, c.oos_duration = 600;
        // The same text: the file is left as it is.
        put_0600(want);
        ASSERT_EQ(psm_zvmi_write_backup(), 0);
        EXPECT_EQ(mode(), 0600u);
        EXPECT_EQ(file_text(PSM_BACKUP_FILE), want);
        // A file that differs in any way (a line changed, cut short, a byte
        // more, empty) is written anew.
        for (const std::string &other : {want.substr(0, want.size() - 2) + "0\n", want.substr(0, want.size() - 1),
                                         want + "X", std::string()}) {
            // The first variant turns the last line's -1 into -0 and keeps the length, so
            // comparing sizes alone would miss it. The second lacks just the final line feed.
            put_0600(other);
            ASSERT_EQ(psm_zvmi_write_backup(), 0);
            EXPECT_NE(mode(), 0600u) << other;
            EXPECT_EQ(file_text(PSM_BACKUP_FILE), want) << other;
        }
    }, false);
}

TEST(PsmFiles, ABackupWithoutOutOfServiceDurationTakesTwiceTheThreshold) {
    with_psm([] {
        // A missing duration and one of 0 are treated alike: 2 * 120 = 240.
        for (const char *text : {"PSM_ENABLED=1\nPSM_THRESHOLD=120\n", "PSM_THRESHOLD=120\nPSM_OOS_DURATION=0\n"}) {
            // Without the reset the second text could pass on the value left by the first.
            psm_testing_reset();
            put_file(PSM_BACKUP_FILE, text);
            ASSERT_EQ(psm_zvmi_read_backup(), 0);
            EXPECT_EQ(psm_zvmi_get_oos_duration(), 240u) << text;
        }
        psm_testing_reset();
        efs_unlink(PSM_BACKUP_FILE);
        EXPECT_EQ(psm_zvmi_read_backup(), -1);
        // A failed read leaves the duration at 0; doubling needs a threshold.
        EXPECT_EQ(psm_zvmi_get_oos_duration(), 0u);
    }, false);
}

TEST(PsmFiles, TheRandomizationTimeIsTheClockModuloTheWindowOddNegated) {
    // 1,000,003 mod 60 is 43, and the clock is odd, so -43; 1,000,002 gives 42 and 1,000,040 gives
    // 20, both even and positive. A window of 0 must give 0 without a division.
    struct Case {
        uint32_t window, rtc;
        int32_t want;
    } const cases[] = {{60, 1000003, -43}, {60, 1000002, 42}, {0, 1000003, 0}, {60, 1000040, 20}};
    with_psm([&] {
        for (const Case &c : cases) {
            psm_zvmi_cfg().window_valid = 1;
            psm_zvmi_cfg().randomization_window = c.window;
            set_rtc(c.rtc);
            EXPECT_EQ(psm_zvmi_get_randomization_time(), c.want) << c.rtc;
        }
        // The window itself still holds 60 from the last case, where the clock gave 20, so the 0
        // comes from the flag alone.
        psm_zvmi_cfg().window_valid = 0;
        EXPECT_EQ(psm_zvmi_get_randomization_time(), 0);
    }, false);
}

TEST(PsmFiles, RequestsOfUnknownTypesAreDropped) {
    with_psm([] {
        // 0 and 8 lie just outside the known types 1 to 7.
        for (uint8_t type : {0, 8, 200}) {
            psm_client_req req{3, type, 0, 0, 0, 0};
            psm_core_process_request_from_client(req);
        }
        psm_event e{};
        EXPECT_FALSE(next_event(&e));
        const struct {
            uint8_t type;
            int32_t event;
        } known[] = {{1, 1}, {6, 6}, {7, 11}};
        // The event's number is not always the request's type: 7 becomes event 11.
        for (const auto &k : known) {
            psm_client_req req{3, k.type, 0, 0, 0, 0};
            psm_core_process_request_from_client(req);
            ASSERT_TRUE(next_event(&e));
            EXPECT_EQ(e.id, k.event);
            EXPECT_EQ(e.client_id, 3);
            ASSERT_NE(e.payload, nullptr);
            EXPECT_EQ(static_cast<psm_client_req *>(e.payload)->request, k.type);
            // The payload is a heap copy of the request, owned by whoever takes the event from the
            // queue.
            free(e.payload);
        }
    }, false);
}

// Hands a vote straight to the event handler, with no queue or task between. The payload is a
// local here, so the handler must neither free it nor keep the pointer.
void ready_event(int32_t id, uint32_t active, uint32_t start, uint32_t end) {
    psm_client_req req{id, PSM_REQ_READY, 0, active, start, end};
    psm_event e{PSM_EVT_READY, id, &req, 0};
    psm_core_process_event(e);
}

TEST(PsmFiles, VotesTooShortOrTwiceAreRejected) {
    with_psm([] {
        psm_zvmi_cfg().enabled_valid = 1;
        psm_zvmi_cfg().enabled = 1;
        ASSERT_EQ(psm_list_add_newclient(0), 0);
        ASSERT_EQ(psm_list_add_newclient(1), 0);   // not ready: no power-down
        psm_status_msg s{};
        // In the first vote the PSM time of 30 s is shorter than the active time of 60 s. In the
        // second the start is 2^31, one more than a signed 32-bit number holds, and it is refused
        // for the same reason.
        for (auto [active, start, end] : {std::tuple{60u, 30u, 30u}, std::tuple{0u, 0x80000000u, 100u}}) {
            ready_event(0, active, start, end);
            ASSERT_TRUE(next_status(&s));
            EXPECT_EQ(s.status, uint32_t(PSM_STATUS_REJECT));
            EXPECT_EQ(s.reason, uint32_t(PSM_REJECT_REASON_DURATION_TOO_SHORT));
        }
        ready_event(0, 60, 600, 600);
        // An accepted vote sends no status, so silence is the sign of success.
        EXPECT_FALSE(next_status(&s));
        // The first vote is still running, so this one is refused and the start of 600 stays.
        ready_event(0, 0, 900, 900);
        ASSERT_TRUE(next_status(&s));
        EXPECT_EQ(s.reason, uint32_t(PSM_REJECT_REASON_INCORRECT_USAGE));
        EXPECT_EQ(psm_list_find(0)->start, 600u);
        // Once the vote has run out, a new one is taken.
        set_rtc(kNow + 600);
        ready_event(0, 0, 900, 900);
        EXPECT_FALSE(next_status(&s));
        EXPECT_EQ(psm_list_find(0)->start, 900u);
    }, false);
}

TEST(PsmFiles, APsmTimeTheBootupDelayWouldTakeBelowZeroPowersNothingDown) {
    struct Case {
        uint32_t psm_time;
        std::string config;
        int powered;   // power-offs expected
    } const cases[] = {
        {10, "", 0},                       // 10 - 13 would wrap
        {13, "", 0},                       // exactly 0
        {10, "BOOTUP_DELAY=-5\n", 0},      // a negative delay is 13
        {10, "BOOTUP_DELAY=2\n", 1},
        {14, "", 1},
    };
    with_psm([&] {
        for (const Case &c : cases) {
            // Clears what the last case left, its client and its power-off count, which would
            // otherwise spoil this one.
            fresh();
            put_file(PSM_CONFIG_FILE, c.config);
            psm_core_read_config_file();
            ASSERT_EQ(psm_list_add_newclient(0), 0);
            ASSERT_EQ(psm_list_update_info(0, 0, c.psm_time, c.psm_time, 0), 0);
            // Called directly, without a modem or tasks. The time left must be above 0: 14 - 13 =
            // 1 and 10 - 2 = 8 power off, 13 - 13 = 0 does not.
            psm_core_check_if_ready_for_shutdown(false, 0, false, 0);
            EXPECT_EQ(g_power.poweroffs, c.powered) << c.psm_time << " " << c.config;
            EXPECT_TRUE(g_power.hibernations.empty());
            EXPECT_EQ(file_text(PSM_MODEM_FLAG_FILE), c.powered ? std::string("0", 2) : "<none>") << c.psm_time;
        }
    }, false);
}

}  // namespace
