// The task "fs" in a whole start-up: file calls of other threads wait for
// efs_initialize; formatted, then mounted; the heartbeat; termination
// groups 7 and 0 with the shutdown log; the start-up record; the
// group-3 hook before the task; the protected private directories; the
// profiler's files on the flash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_region.h"
#include "diag_test_util.h"
#include "efs.h"
#include "efs_task.h"
#include "fs_profile.h"
#include "fs_task_test_util.h"
#include "rcinit.h"
#include "zv_power_cut.h"

namespace {

using fs_task_test::exists;
using fs_task_test::run_startup;

// Reads a four-byte number stored lowest byte first. A file that is missing or shorter gives
// 0xDEAD, a value none of the expected counts takes, so a failed read shows up as a mismatch.
uint32_t read_u32(const char *path) {
    uint8_t b[4];
    if (efs_get(path, b, 4) != 4) return 0xDEADu;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The F3 messages since the start-up began (the run captures them).
std::vector<std::string> g_texts;
// Draining takes the messages out of the capture, so they are collected in g_texts for later
// searches. A test that wants just the messages from some point on calls this and then clears the
// list.
std::vector<std::string> &texts() {
    for (std::string &t : diag_test::drain_texts()) g_texts.push_back(std::move(t));
    return g_texts;
}
// Looks through the messages collected since the list was last cleared, not just the newest, so
// text from an earlier start would match as well.
bool logged(const char *text) {
    for (const std::string &l : texts())
        if (l.find(text) != std::string::npos) return true;
    return false;
}
size_t count_logged(const char *text) {
    size_t n = 0;
    for (const std::string &l : texts())
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

// What the group-1 caller saw.
struct EarlyCall {
    // Each default is the opposite of what the test expects, so if the caller never runs the
    // checks fail.
    bool before_done = true;
    int result = -2;
    bool after_done = false;
};
EarlyCall g_early;

// The first word of the start-up record is neither zero nor all ones once the start has been
// recorded; both of those values count as not done.
bool startup_done() {
    const uint32_t *r = efs_startup_record();
    return r[0] != 0 && r[0] != 0xFFFFFFFFu;
}

// Samples the start-up state on both sides of a file call. Not done before and done after means
// that the call waited inside, since nothing else here does.
void early_caller() {
    g_early.before_done = startup_done();
    efs_stat_info st;
    g_early.result = efs_stat("/", &st);
    g_early.after_done = startup_done();
}

TEST(FsTask, AFileCallOfAnotherThreadDuringStartUpWaitsThenSucceeds) {
    // The caller runs in init group 1, and the body checks what it saw once the start-up is
    // through.
    run_startup({}, [](rcinit_test::TestTable &t) { t.init("early_caller", 1, early_caller); },
                [] {
                    EXPECT_FALSE(g_early.before_done);
                    EXPECT_EQ(g_early.result, 0);
                    EXPECT_TRUE(g_early.after_done);
                    // The private directories, protected.
                    EXPECT_EQ(efs_is_directory("/.efs_private"), 1);
                    EXPECT_EQ(efs_is_directory("/safe"), 1);
                    // The access check returns 0 for refused and 1 for allowed.
                    EXPECT_EQ(core_region_access_check("/safe/x", 0), 0);
                    EXPECT_EQ(core_region_access_check("/.efs_private/profile", 0), 0);
                    EXPECT_EQ(core_region_access_check("/public/x", 0), 1);
                    // Private access opens the protected directories, and it is taken back at once
                    // so that protection is on again for the rest of the run.
                    efs_private_access_set(1);
                    EXPECT_EQ(core_region_access_check("/safe/x", 0), 1);
                    efs_private_access_set(0);
                });
}

TEST(FsTask, TheFirstStartFormatsAndTheNextMountsWhatItLeft) {
    zv_test::FlashImage image;
    fs_task_test::Options o = fs_task_test::on(image.path());
    run_startup(o, [](rcinit_test::TestTable &) {}, [] {
        EXPECT_TRUE(logged("efs: formatted in"));
        // A marker for the second start: it can be read back there if that start mounted the flash
        // and didn't format it.
        ASSERT_EQ(efs_put("/kept", "abc", 3, EFS_O_CREAT, 0644), 0);
        // A private directory taken by a file is made a directory again.
        ASSERT_EQ(efs_rmdir("/safe"), 0);
        ASSERT_EQ(efs_put("/safe", "x", 1, EFS_O_CREAT, 0644), 0);
        // A leftover directory which the next start is expected to remove.
        ASSERT_EQ(efs_mkdir("/.efs_private/iter", 0755), 0);
    });
    run_startup(o, [](rcinit_test::TestTable &) {}, [] {
        // Drops the messages of the first start, whose "formatted in" would otherwise still match
        // the search below.
        g_texts.clear();
        EXPECT_TRUE(logged("efs: mounted in"));
        EXPECT_FALSE(logged("efs: formatted in"));
        char b[3];
        EXPECT_EQ(efs_get("/kept", b, 3), 3);
        EXPECT_EQ(efs_is_directory("/safe"), 1);
        EXPECT_FALSE(exists("/.efs_private/iter"));
        // The start-up record holds the flash work of the start.
        const uint32_t *r = efs_startup_record();
        EXPECT_GT(r[0], 0u);        // pages read
        EXPECT_NE(r[0], 0xFFFFFFFFu);
    });
}

// Uses two starts because the heartbeat file is read during start-up: the first stores it, the
// second acts on it. The length is passed separately since the seeds contain zero bytes, where a
// string length would stop.
void heartbeat(const char *seed_bytes, uint32_t length, bool expected) {
    zv_test::FlashImage image;
    fs_task_test::Options o = fs_task_test::on(image.path());
    run_startup(o, [](rcinit_test::TestTable &) {}, [&] {
        ASSERT_EQ(efs_put(FS_HEARTBEAT_FILE, seed_bytes, length, EFS_O_CREAT, 0644), 0);
    });
    run_startup(o, [](rcinit_test::TestTable &) {}, [&] {
        EXPECT_EQ(fs_heartbeat_interval(), expected ? 1000u : 0u);
        // Five seconds of virtual time.
        texts();
        g_texts.clear();
        // 50 sleeps of 100 ms at 19.2 million ticks a second. Five beats are due, with one more or
        // less allowed for where the wait falls between two beats.
        for (int i = 0; i < 50; ++i) zvrt_sleep(1920000);
        const size_t beats = count_logged("efs: heartbeat, every 1000 ms");
        if (expected) {
            EXPECT_GE(beats, 4u);
            EXPECT_LE(beats, 6u);
        } else {
            EXPECT_EQ(beats, 0u);
        }
    });
}

// The bytes e8 03 00 00, lowest first, are 0x3E8 = 1000 ms.
TEST(FsTask, AHeartbeatFileOf1000GivesAMessageEverySecond) { heartbeat("\xe8\x03\x00\x00", 4, true); }
// These three bytes would give 1000 as well, so it is the length that makes the file count for
// nothing.
TEST(FsTask, AThreeByteHeartbeatFileGivesNone) { heartbeat("\xe8\x03\x00", 3, false); }
// The right length, but an interval of zero means no heartbeat.
TEST(FsTask, AHeartbeatOfZeroGivesNone) { heartbeat("\x00\x00\x00\x00", 4, false); }

// Between the terminations of groups 7 and 0.
int g_sync_between = 0;
int32_t g_errno_between = 0;
// Runs as a group 3 termination, after group 7 and before group 0. The error number is saved at
// once because later file calls may change it.
void sync_between() {
    g_sync_between = efs_sync("/");
    g_errno_between = efs_errno;
}
void register_sync_between() { rcinit_register_term_cb(3, sync_between); }

TEST(FsTask, ShutdownRefusesSyncsFromGroup7AndCountsShutdownsInTheLog) {
    zv_test::FlashImage image;
    fs_task_test::Options o = fs_task_test::on(image.path());
    auto records = [](rcinit_test::TestTable &t) { t.init("sync_between", 4, register_sync_between); };
    run_startup(o, records, [] {
        // The presence of this file is what turns the counting on.
        ASSERT_EQ(efs_put(FS_SHUTDOWN_LOG_FILE, "1", 1, EFS_O_CREAT, 0644), 0);
        EXPECT_FALSE(exists(FS_SHUTDOWN_FROM_RCINIT_FILE));
        // Reset so that the -1 below has to come from the callback during this termination.
        g_sync_between = 0;
        rcinit_term_run();
        EXPECT_EQ(g_sync_between, -1);
        EXPECT_EQ(g_errno_between, EFS_EPERM);
        EXPECT_EQ(read_u32(FS_SHUTDOWN_FROM_RCINIT_FILE), 1u);
        EXPECT_EQ(efs_sync("/"), 0);   // group 0 ended the shutdown state
    });
    run_startup(o, records, [] {
        // The count is kept on the flash: the second start finds 1, and its own shutdown makes it
        // 2.
        EXPECT_EQ(read_u32(FS_SHUTDOWN_FROM_RCINIT_FILE), 1u);
        rcinit_term_run();
        EXPECT_EQ(read_u32(FS_SHUTDOWN_FROM_RCINIT_FILE), 2u);
    });
    // Without the log file nothing is counted.
    zv_test::FlashImage plain;
    run_startup(fs_task_test::on(plain.path()), records, [] {
        rcinit_term_run();
        EXPECT_FALSE(exists(FS_SHUTDOWN_FROM_RCINIT_FILE));
        // With no log file the call still reports success; it just leaves no counter behind.
        EXPECT_EQ(efs_shutdown_from_cm(), 0);
        EXPECT_FALSE(exists(FS_SHUTDOWN_FROM_CM_FILE));
    });
}

TEST(FsTaskDeathTest, Group3BeforeTheTaskIsRecordedIsFatal) {
    // Earlier tests may have recorded the task, so it is forgotten first; otherwise the hook would
    // find it and not be fatal.
    efs_task_forget();
    EXPECT_DEATH(efs_rcinit_group_3_func(), "fatal error: fs_task");
}

TEST(FsTask, TheProfilersCounterAndLogFilesLandOnTheFlash) {
    fs_task_test::run({}, [] {
        fs_profile_settings *s = fs_profile_settings_get();
        // Both switches are set before the init call, and the 200 puts then go through the real
        // file calls, unlike the hand-made records of the profiler's own tests.
        s->call_counters = 1;
        s->log = 1;
        efs_profile_init();
        for (int i = 0; i < 200; ++i) {
            // Seven names are used in turn, so most puts overwrite a file that already exists.
            const std::string p = "/p" + std::to_string(i % 7);
            ASSERT_EQ(efs_put(p.c_str(), "data", 4, EFS_O_CREAT, 0644), 0);
        }
        ASSERT_EQ(fs_api_counters_save(), 0);
        uint8_t table[FS_API_COUNTERS_BYTES];
        ASSERT_EQ(efs_get(FS_API_COUNTERS_FILE, table, sizeof table), int(sizeof table));
        // Just the low two bytes of the call count are read, which is enough for 200.
        const uint32_t puts = uint32_t(table[12 * EFS_PROFILE_PUT + 4]) | uint32_t(table[12 * EFS_PROFILE_PUT + 5]) << 8;
        EXPECT_EQ(puts, 200u);
        uint8_t adv[FS_API_ADV_COUNTERS_BYTES];
        // In the 56-byte entries the write delta is the four-byte number at offset 4.
        ASSERT_EQ(efs_get(FS_API_ADV_COUNTERS_FILE, adv, sizeof adv), int(sizeof adv));
        // The puts programmed pages: the write delta of the put set.
        EXPECT_GT(uint32_t(adv[56 * EFS_PROFILE_PUT + 4]) | uint32_t(adv[56 * EFS_PROFILE_PUT + 5]) << 8, 0u);
        // The log's first full buffer went to its file.
        efs_stat_info st;
        // The puts must log enough to fill a block, because a block goes to its file when the next
        // record doesn't fit. One block makes one file, so its size can't exceed the buffer.
        ASSERT_EQ(efs_stat("/.efs_private/profile/fs_profile_log_000.epl", &st), 0);
        EXPECT_GT(st.st_size, 0u);
        EXPECT_LE(st.st_size, FS_PROFILE_LOG_BUFFER);
        // Both switches are turned off again because the settings are shared with whatever runs
        // next.
        s->call_counters = 0;
        s->log = 0;
    });
}

}  // namespace
