// Key=value stores over the file system, and the time injection that
// reads its switch from the configuration file.
#include <gtest/gtest.h>

#include "loc_cfg.h"
#include "loc_utils_test_util.h"
#include "time_bases_testing.h"

namespace {

using namespace loc_utils_test;

// Checks the key=value store and the clock functions built on the same layer. Store cases put raw
// text in place, call the entry functions and compare the whole file afterwards, so damage to
// neighbouring lines shows as well. Time cases set up the GPS time base afresh, inject Unix times
// and read the base back, allowing for the clock running on meanwhile.
constexpr const char *kStore = "/location/pcid.data";

TEST(LocDBIface, GetEntryReadsWholeLinesOnly) {
    with_files([] {
        // Holds the awkward forms together: indentation, a blank before '=', a CRLF line end and a
        // last line without LF.
        put(kStore, "  alpha = one two \n beta=2\r\ngamma=3");
        char v[32];
        EXPECT_EQ(LocDBIface_getEntry(kStore, "alpha ", v, sizeof v), 0);   // the key as written
        EXPECT_STREQ(v, "one two");
        // Without its trailing blank the key is one character shorter than the text before '=', so
        // it does not match.
        EXPECT_EQ(LocDBIface_getEntry(kStore, "alpha", v, sizeof v), -1);
        EXPECT_EQ(LocDBIface_getEntry(kStore, "beta", v, sizeof v), 0);
        // The CR of the CRLF is trimmed as a blank.
        EXPECT_STREQ(v, "2");
        // The last line lacks its LF.
        EXPECT_EQ(LocDBIface_getEntry(kStore, "gamma", v, sizeof v), -1);
        EXPECT_EQ(LocDBIface_getEntry(kStore, "delta", v, sizeof v), -1);
        EXPECT_EQ(LocDBIface_getEntry("/location/none", "beta", v, sizeof v), -1);
        char small[3];
        EXPECT_EQ(LocDBIface_getEntry(kStore, "alpha ", small, sizeof small), 0);
        // Three bytes hold two characters and the NUL; the cut value still counts as found.
        EXPECT_STREQ(small, "on");
    });
}

TEST(LocDBIface, SetEntryReplacesInPlaceAppendsAndRefusesBadText) {
    with_files([] {
        // The store does not exist yet; the first entry creates it.
        EXPECT_EQ(LocDBIface_setEntry(kStore, "a", "1"), 0);
        EXPECT_EQ(get(kStore), "a=1\n");
        EXPECT_EQ(LocDBIface_setEntry(kStore, "b", "2"), 0);
        EXPECT_EQ(LocDBIface_setEntry(kStore, "c", "3"), 0);
        // The longer value sits in the middle, so the line of c has to move back by one byte
        // unharmed.
        EXPECT_EQ(LocDBIface_setEntry(kStore, "b", "22"), 0);
        EXPECT_EQ(get(kStore), "a=1\nb=22\nc=3\n");
        // In turn: '=' in the key, '=' in the value, LF in the value, a blank key and a blank
        // value.
        for (const auto &bad : {std::pair{"k=x", "1"}, {"k", "a=b"}, {"k", "x\ny"}, {" \t", "1"}, {"k", " "}})
            EXPECT_EQ(LocDBIface_setEntry(kStore, bad.first, bad.second), -1) << bad.first << "/" << bad.second;
        // Refused entries leave the file as it was.
        EXPECT_EQ(get(kStore), "a=1\nb=22\nc=3\n");
        // A store whose last line has no LF keeps that line apart from the new one.
        put(kStore, "x=1");
        EXPECT_EQ(LocDBIface_setEntry(kStore, "y", "2"), 0);
        EXPECT_EQ(get(kStore), "x=1\ny=2\n");
        EXPECT_EQ(get("/location/pcid.data.tmp"), "<missing>");
    });
}

TEST(LocDBIface, AFailedRewriteLeavesTheOldStoreWhole) {
    with_files([] {
        put(kStore, "a=1\nb=2\n");
        // The temporary name is taken by a directory: the new text cannot be
        // written, and the store must not be lost meanwhile.
        ASSERT_EQ(efs_mkdir("/location/pcid.data.tmp", 0755), 0);
        EXPECT_EQ(LocDBIface_setEntry(kStore, "a", "9"), -1);
        EXPECT_EQ(get(kStore), "a=1\nb=2\n");
    });
}

uint64_t gps_ms(uint64_t unix_ms) { return unix_ms - LOC_GPS_EPOCH_UNIX_MS; }

TEST(LocOSIface, PositionTimesAreInjectedAtMostEveryHalfHourNetworkTimesAlways) {
    const uint64_t t0 = 1700000000000ull;
    // Well inside the 30 minutes for which a second position time is held back.
    const uint64_t ten_minutes = 600000;
    struct Case {
        int source;
        const char *conf;
        // 0 stands for a case where nothing may be injected. A position source keeps the first
        // time, a network source ends on the second.
        uint64_t expected;   // base 7 after both injections
    } cases[] = {
        {LOC_TIME_SOURCE_POSITION, nullptr, gps_ms(t0)},
        {LOC_TIME_SOURCE_NETWORK, nullptr, gps_ms(t0 + ten_minutes)},
        {LOC_TIME_SOURCE_NETWORK, "TIME_INJECTION_ENABLED=0\n", 0},
        {LOC_TIME_SOURCE_NETWORK, "TIME_INJECTION_ENABLED=1\n", gps_ms(t0 + ten_minutes)},
    };
    for (const Case &c : cases) {
        with_files([&] {
            if (c.conf) put(LOC_PATH_CONF, c.conf);
            // Set up anew for each case, so that a time set by the case before cannot pass for
            // this one's.
            time_genoff_base_init(LOC_TIME_BASE_GPS, 0, 0, nullptr, 0, TIME_GENOFF_NO_MIRROR);
            const uint64_t up = time_testing::uptime_ms();
            LocOSIface_injectTime(t0, c.source);
            LocOSIface_injectTime(t0 + ten_minutes, c.source);
            const uint64_t got = time_testing::get_ms(LOC_TIME_BASE_GPS);
            if (c.expected == 0) {
                // A base that was not set runs with the uptime, so it stays close to the value
                // taken before the calls.
                EXPECT_LT(got, up + 1000) << c.source << " " << (c.conf ? c.conf : "");
            } else {
                // The base runs on with the uptime since the set.
                EXPECT_GE(got, c.expected) << c.source;
                // One second of leeway covers the time that passes between the injection and the
                // reading.
                EXPECT_LT(got, c.expected + 1000) << c.source;
            }
        });
    }
}

TEST(LocOSIface, JulianTimeOfAUnixTime) {
    time_julian j{};
    // 2023-11-14 22:13:20 UTC, a Tuesday.
    LocOSIface_getJulianTime(&j, 1700000000);
    EXPECT_EQ(j.year, 2023);
    EXPECT_EQ(j.month, 11);
    EXPECT_EQ(j.day, 14);
    EXPECT_EQ(j.hour, 22);
    EXPECT_EQ(j.minute, 13);
    EXPECT_EQ(j.second, 20);
}

TEST(LocOSIface, TimesBeforeTheGpsEpochAreNotInjected) {
    with_files([] {
        time_genoff_base_init(LOC_TIME_BASE_GPS, 0, 0, nullptr, 0, TIME_GENOFF_NO_MIRROR);
        // One second after the start of 1970, long before the GPS epoch. The network source keeps
        // the half-hour gap check out of play.
        LocOSIface_injectTime(1000, LOC_TIME_SOURCE_NETWORK);
        // Had the time gone through, the unsigned subtraction would have wrapped and set the base
        // to a huge value.
        EXPECT_LT(time_testing::get_ms(LOC_TIME_BASE_GPS), 100000u);
    });
}

}  // namespace
