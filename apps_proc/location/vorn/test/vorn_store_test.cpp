// The assistance client's settings, persistent counters, timers, status
// cache and the device id.
#include <gtest/gtest.h>

#include <cstring>

#include "sim_kernel.h"
#include "vemo_pcid.h"
#include "vorn_store.h"
#include "vorn_test_util.h"

namespace {

using namespace vemo_vorn;
using namespace vorn_test;
using loc_fw_testing::sleep_ms;

// with_vorn makes the /location directory before each body runs, so put can create this file
// there.
constexpr const char *kConf = "/location/location.conf";

// None of the three intervals in the file takes effect here: 3600 comes back as 604800, and the
// retry values 5 and 10 both come back as 30.
TEST(VornConfig, DefaultsAndRangeChecksWithTestModeOff) {
    with_vorn([] {
        // The blanks around "time.example" are deliberate: the server name must come back without
        // them, or the comparison with the one-element list below fails.
        put(kConf, "VORN_INTERVAL = 3600\nVORN_RETRY_INTERVAL=5\nNTP_RETRY_INTERVAL=10\nNTP_INTERVAL=100\n"
                   "VORN_UA_MODEL=x1\nNTP_SERVER = time.example \nDEVICE_PROFILE_TYPE=4\n");
        VornConfig c;
        EXPECT_EQ(c.vornInterval(), 604800u);
        EXPECT_EQ(c.vornRetryInterval(), 30u);
        EXPECT_EQ(c.ntpRetryInterval(), 30u);
        EXPECT_EQ(c.ntpInterval(), 86400u);   // second table not read
        EXPECT_EQ(c.uaModel(), "-");
        EXPECT_EQ(c.ntpServers(), std::vector<std::string>{"time.example"});
        EXPECT_EQ(c.caPath(), kVornDefaultCaPath);
        EXPECT_EQ(c.vornMpOnly(), 1u);
        EXPECT_EQ(c.throttleEnabled(), 1u);
        EXPECT_EQ(c.fileDurationHours(), 24u);
        EXPECT_EQ(c.preferredMaxAgeHours(), 120u);
    });
}

// The numbers that the test above sees replaced, 3600 and 5, must come back as written once
// VORN_TEST_ENABLED is 1. Keys that were ignored there, such as NTP_INTERVAL and VORN_UA_MODEL,
// are now read as well.
TEST(VornConfig, TestModeReadsTheSecondTableUnchecked) {
    with_vorn([] {
        put(kConf, "VORN_TEST_ENABLED=1\nVORN_INTERVAL=3600\nVORN_RETRY_INTERVAL=5\nNTP_INTERVAL=100\n"
                   "VORN_UA_MODEL = model 7\nVORN_THROTTLE_ENABLED=0\nVORN_CA_PATH=/location/ca.bin\n");
        VornConfig c;
        EXPECT_EQ(c.vornInterval(), 3600u);
        EXPECT_EQ(c.vornRetryInterval(), 5u);
        EXPECT_EQ(c.ntpInterval(), 100u);
        // The blank inside the value survives; only the blanks around it are dropped.
        EXPECT_EQ(c.uaModel(), "model 7");
        EXPECT_EQ(c.throttleEnabled(), 0u);
        EXPECT_EQ(c.caPath(), "/location/ca.bin");
    });
}

TEST(VornConfig, FileDurationAndServerLists) {
    with_vorn([] {
        // The profile type picks the duration: 1 and 2 give 168 hours, 4 gives 24, and 3 or no
        // entry gives 72. An explicit VORN_FILE_DURATION_HOURS wins over the type, so the last row
        // yields 48 and not 168.
        const struct {
            const char *conf;
            uint32_t hours;
        } cases[] = {{"", 72}, {"DEVICE_PROFILE_TYPE=1\n", 168}, {"DEVICE_PROFILE_TYPE=2\n", 168},
                     {"DEVICE_PROFILE_TYPE=4\n", 24}, {"DEVICE_PROFILE_TYPE=3\n", 72},
                     {"DEVICE_PROFILE_TYPE=1\nVORN_FILE_DURATION_HOURS=48\n", 48}};
        for (const auto &k : cases) {
            put(kConf, k.conf);
            // The config is built after put, so that each row is read from its own file; the row's
            // text is printed on a mismatch.
            EXPECT_EQ(VornConfig().fileDurationHours(), k.hours) << k.conf;
        }
        VornConfig c;
        // The second "a" and the empty name are dropped and the order of first occurrence is kept.
        // An empty list does not leave the client without a server but brings back the default
        // one.
        c.setNtpServers({"a", "b", "a", ""});
        EXPECT_EQ(c.ntpServers(), (std::vector<std::string>{"a", "b"}));
        c.setNtpServers({});
        EXPECT_EQ(c.ntpServers(), std::vector<std::string>{kVornDefaultNtpServer});
    });
}

// A daily counter is a pair of items under one key: key_time holds the day number and key_num the
// count. The count is valid only while the stored day is today.
TEST(VornNvItems, DailyCounterOfYesterdayReadsZeroAndRestartsAtOne) {
    with_vorn([] {
        // 400 days are 34,560,000,000 ms, more than 32 bits hold, hence the ull suffix. The 5 s
        // put the clock shortly after the start of a day, so the day number does not change while
        // the test runs.
        time_testing::set_ms(0, 400ull * 86400000 + 5000);
        VornNvItems nv;
        // The flag reads "true" while the object is alive; the second half of the test shows that
        // it is "false" in the file once the object is gone. A time never written reads -1 and a
        // count never written reads 0.
        EXPECT_EQ(nv.read("vorn_db_opened"), "true");
        EXPECT_EQ(nv.readTime("vorndownloadtime"), -1);
        EXPECT_EQ(nv.readCount("vorn_int_dload_count"), 0u);
        const uint64_t today = LocOSIface_getTimeMs() / 86400000;
        // Yesterday's counter stands at 4. It must read 0 today, and the first increment must give
        // 1 and not 5, storing today's number along with it.
        nv.write("vorn_request_rate_time", std::to_string(today - 1));
        nv.write("vorn_request_rate_num", "4");
        EXPECT_EQ(nv.dailyCount("vorn_request_rate"), 0u);
        EXPECT_EQ(nv.incrementDaily("vorn_request_rate"), 0);
        EXPECT_EQ(nv.dailyCount("vorn_request_rate"), 1u);
        EXPECT_EQ(nv.incrementDaily("vorn_request_rate"), 0);
        EXPECT_EQ(nv.dailyCount("vorn_request_rate"), 2u);
        EXPECT_EQ(nv.read("vorn_request_rate_time"), std::to_string(today));
        // A server URL is a key of its own.
        EXPECT_EQ(nv.incrementDaily("http://assist.test:8080/vorn3gr.bin"), 0);
        EXPECT_EQ(nv.dailyCount("http://assist.test:8080/vorn3gr.bin"), 1u);
        // This value needs 41 bits, so the round trip fails if the time is narrowed to 32 bits on
        // its way.
        EXPECT_EQ(nv.writeTime("vorndownloadtime", 1234567890123ll), 0);
        EXPECT_EQ(nv.readTime("vorndownloadtime"), 1234567890123ll);
    });
    with_vorn([] {
        { VornNvItems nv; }
        EXPECT_NE(get(kVornNvPath).find("vorn_db_opened=false\n"), std::string::npos);
    });
}

// What the timer callback records: how often it ran and the simulated clock at the last run, from
// which the test works out the real length of the period.
struct Fired {
    int count = 0;
    uint64_t at = 0;
};
void on_fire(void *p) {
    auto *f = static_cast<Fired *>(p);
    ++f->count;
    f->at = sim_clock_now();
}

TEST(VornTimer, AYearAndASecondIsRefusedAndLongPeriodsFireOnTime) {
    with_vorn([] {
        Fired f;
        VornTimer t("vorn timer", 0, on_fire, &f);
        // Drops the messages logged so far, so that the next check can only be met by what start
        // logs.
        diag_test::drain_texts();
        EXPECT_FALSE(t.start(VornTimer::kMaxSeconds + 1));
        EXPECT_FALSE(t.isRunning());
        EXPECT_TRUE(logged_containing(diag_test::drain_texts(), "Not starting timer, value more than a year"));
        // Stopping a timer that is not running is allowed and only logs.
        t.stop();
        EXPECT_TRUE(logged_containing(diag_test::drain_texts(), "vorn timer [vorn timer] not started yet"));
        // 60 days: more than one OS timer's 32-bit milliseconds.
        const uint64_t t0 = sim_clock_now();
        // 60 days are 5,184,000,000 ms, above the 4,294,967,295 that 32 bits hold, so the period
        // has to be made up of several OS timer periods without the callback running in between.
        ASSERT_TRUE(t.start(60ull * 86400));
        EXPECT_TRUE(t.isRunning());
        // Day 59 is still one day short of the expiry, so a callback seen here would come from an
        // intermediate period. The two days that follow pass day 60, and the timer must have fired
        // exactly once and stopped by itself.
        for (int day = 0; day < 59; ++day) sleep_ms(86400000u);
        EXPECT_EQ(f.count, 0);
        sleep_ms(2u * 86400000u);
        EXPECT_EQ(f.count, 1);
        EXPECT_FALSE(t.isRunning());
        // The clock difference is divided by kMs to get milliseconds and by 1000 to get seconds;
        // it may be off by 2 s over the 60 days.
        EXPECT_NEAR(double(f.at - t0) / timer_test::kMs / 1000.0, 60.0 * 86400, 2.0);
        // Restart replaces a running period; stop before expiry calls nothing.
        ASSERT_TRUE(t.start(10));
        // The 10 s period is still running here. After 2.5 s the count must have gone from 1 to 2,
        // which only the new 2 s period can bring about.
        ASSERT_TRUE(t.restart(2));
        sleep_ms(2500);
        EXPECT_EQ(f.count, 2);
        ASSERT_TRUE(t.start(1));
        t.stop();
        // Waits well past the 1 s at which the stopped timer would have expired.
        sleep_ms(2000);
        EXPECT_EQ(f.count, 2);
    });
}

// Counts only the notifications that carry true, so a "disconnected" or "unlocked" call would
// leave the counts as they are.
struct Listener : VornCacheListener {
    int connected = 0, locked = 0;
    void onConnectionStatusChanged(bool c, bool) override { connected += c ? 1 : 0; }
    void onGpsLockChanged(bool l) override { locked += l ? 1 : 0; }
};

TEST(ConcurrentVornInfoCache, InitialValuesMccMncAndListener) {
  with_vorn([] {
    // The cache is one instance for the whole process, so it is reset before the initial values
    // are checked and again at the end, where the next test would otherwise find this one's state.
    auto &c = ConcurrentVornInfoCache::instance();
    c.testingReset();
    EXPECT_FALSE(c.isConnected());
    EXPECT_TRUE(c.isGpsEnabled());
    EXPECT_FALSE(c.isEnabled());
    c.setMccMnc("262|01");
    // The all-zero network must not overwrite the one already known.
    c.setMccMnc("000|00");
    EXPECT_EQ(c.getMccMnc(), "262|01");
    Listener l;
    c.setListener(&l);
    c.updateConnectionStatus(true, 100);
    EXPECT_TRUE(c.isType100Connection());
    c.updateGpsLock(true);
    // The lock and the enabled flag are opposites: locking GPS makes isGpsEnabled false.
    EXPECT_FALSE(c.isGpsEnabled());
    EXPECT_EQ(l.connected, 1);
    EXPECT_EQ(l.locked, 1);
    c.testingReset();
  });
}

// ---- the device id ------------------------------------------------------------

int good_source(uint32_t n, uint8_t *out) {
    // Gives the bytes A0, A1, A2 and so on, so that both the byte order and the number of bytes
    // taken can be read off the resulting id.
    for (uint32_t i = 0; i < n; ++i) out[i] = uint8_t(0xA0 + i);
    return 0;
}
// Leaves the buffer untouched and reports failure, which drives the code into its fallback.
int failing_source(uint32_t, uint8_t *) { return -1; }

TEST(VemoPcid, AnEightByteFileIsUsedAsItIs) {
    with_vorn([] {
        // With a source that fails, the expected id can only have come from the file.
        vemo_pcid::testingReset(failing_source);
        put(vemo_pcid::kPcidPath, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
        // The file's first byte is the lowest byte of the id: 01 02 ... 08 reads as
        // 0x0807060504030201.
        EXPECT_EQ(vemo_pcid::getPcid(), 0x0807060504030201ull);
        EXPECT_EQ(get(vemo_pcid::kPcidPath), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
        // Takes this test's source out again, so that later tests do not run with it.
        vemo_pcid::testingReset(nullptr);
    });
}

TEST(VemoPcid, ASevenByteFileIsReplacedFromItsStartByTheRandomValue) {
    with_vorn([] {
        vemo_pcid::testingReset(good_source);
        // Seven bytes are one short of an id, so the content counts as unusable and all of it must
        // be replaced, not just extended by a byte.
        put(vemo_pcid::kPcidPath, "1234567");
        diag_test::drain_texts();
        EXPECT_EQ(vemo_pcid::getPcid(), 0xA7A6A5A4A3A2A1A0ull);
        EXPECT_EQ(get(vemo_pcid::kPcidPath), "\xA0\xA1\xA2\xA3\xA4\xA5\xA6\xA7");
        efs_stat_info st;
        ASSERT_EQ(efs_stat(vemo_pcid::kPcidPath, &st), 0);
        // The mask strips the file type bits and leaves the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0660);
        EXPECT_FALSE(logged_containing(diag_test::drain_texts(), "seeded fallback"));
        // Cached from here on: the file is not read again.
        put(vemo_pcid::kPcidPath, "");
        EXPECT_EQ(vemo_pcid::getPcid(), 0xA7A6A5A4A3A2A1A0ull);
        vemo_pcid::testingReset(nullptr);
    });
}

TEST(VemoPcid, TheSeededFallbackOnlyWhenTheSourceFailsAndLogged) {
    with_vorn([] {
        vemo_pcid::testingReset(failing_source);
        diag_test::drain_texts();
        const uint64_t id = vemo_pcid::getPcid();
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(logged_containing(diag_test::drain_texts(), "seeded fallback"));
        // The fallback value is not drawn anew for each call: readPcid must agree with what
        // getPcid returned.
        EXPECT_EQ(vemo_pcid::readPcid(), id);
        vemo_pcid::testingReset(nullptr);
    });
}

}  // namespace
