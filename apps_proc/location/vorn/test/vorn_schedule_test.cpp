// The assistance client's decisions: the integrity schedule, the retry
// periods, the engine's data age, the daily rate limit and the walk over
// the server list.
#include <gtest/gtest.h>

#include "vorn_download.h"
#include "vorn_schedule.h"
#include "vorn_test_util.h"

namespace {

using namespace vemo_vorn;
using namespace vorn_test;

constexpr int64_t kDay = 86400;

TEST(VornIntSchedule, AThreeDayFileAllowsOneIntegrityDownloadNotBeforeADayNorOnItsLastDay) {
    VornIntScheduleInput in;
    in.timeValid = true;
    in.integrityEnabled = true;
    in.fileDurationHours = 72;
    in.t0 = 1000000;
    const struct {
        int64_t now, t1;
        uint32_t count;
        int64_t want;
    } cases[] = {
        {in.t0 + 3600, -1, 0, kDay - 3600},        // not before a day
        {in.t0 + kDay, -1, 0, 0},                  // the second day: now
        {in.t0 + kDay + 7200, -1, 1, -1},          // only one
        {in.t0 + kDay + 7200, in.t0 + kDay + 3600, 0, in.t0 + kDay + 3600 + 2 * kDay - (in.t0 + kDay + 7200)},
        {in.t0 + 2 * kDay, -1, 0, -1},             // its last day
        {in.t0 + 3 * kDay, -1, 0, -1},             // expired
    };
    for (const auto &c : cases) {
        in.now = c.now;
        in.t1 = c.t1;
        in.count = c.count;
        EXPECT_EQ(vornMinTimeToNextIntDload(in), c.want) << (c.now - in.t0);
    }
    in.now = in.t0 + kDay;
    in.t1 = -1;
    in.count = 0;
    VornIntScheduleInput off = in;
    off.throttle = false;
    EXPECT_EQ(vornMinTimeToNextIntDload(off), 0);
    off = in;
    off.timeValid = false;
    EXPECT_EQ(vornMinTimeToNextIntDload(off), -1);
    off = in;
    off.integrityEnabled = false;
    EXPECT_EQ(vornMinTimeToNextIntDload(off), -1);
    off = in;
    off.t0 = -1;
    EXPECT_EQ(vornMinTimeToNextIntDload(off), -1);
    // A week's file: two, from the fourth day.
    VornIntScheduleInput week = in;
    week.fileDurationHours = 168;
    week.now = in.t0 + kDay;
    EXPECT_EQ(vornMinTimeToNextIntDload(week), 2 * kDay);
    week.now = in.t0 + 3 * kDay;
    week.count = 1;
    EXPECT_EQ(vornMinTimeToNextIntDload(week), 0);
    week.count = 2;
    EXPECT_EQ(vornMinTimeToNextIntDload(week), -1);
}

TEST(VornIntSchedule, A48HourFileIsRefusedWithItsLog) {
    with_vorn([] {
        VornIntScheduleInput in;
        in.timeValid = true;
        in.integrityEnabled = true;
        in.fileDurationHours = 48;
        in.t0 = 5000;
        in.now = 5100;
        diag_test::drain_texts();
        EXPECT_EQ(vornMinTimeToNextIntDload(in), -1);
        EXPECT_TRUE(logged_containing(diag_test::drain_texts(), "Invalid vorn file duration 172800 sec"));
    });
}

TEST(VornRetry, TimeDownloadsBackOffThenWaitTheInterval) {
    uint32_t count = 0;
    const int rnd[] = {7, 59 + 60 * 3, 0, 12};
    const uint32_t want[] = {240 + 7, 2 * (240 + 59), 3 * 240, 86400};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(vornNtpRetryPeriod(&count, 3, 240, 86400, rnd[i]), want[i]) << i;
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(vornNtpRetryPeriod(&count, 3, 240, 86400, 0), 240u);
}

TEST(VornRetry, AssistanceAndIntegrityPeriodsByStatus) {
    VornRetrySettings s;
    s.cap = 2;
    const struct {
        uint8_t status;
        uint32_t count;
        uint32_t assist, assistCount;
        bool assistBlocked;
        uint32_t integrity;
        bool intBlocked;
    } cases[] = {
        {VORN_DL_CONNECT_FAILED, 0, 300, 1, false, 300, false},
        {VORN_DL_DNS_FAILED, 2, 86400, 3, false, 86400, false},
        {VORN_DL_THROTTLED, 1, 86400, 0, false, 86400, false},
        {VORN_DL_CLIENT_ERROR, 1, 86400, 0, true, 86400, true},
        {VORN_DL_SERVER_ERROR, 0, 240 + 5, 1, false, 86400, true},
        {VORN_DL_FAILED, 1, 2 * 245, 2, false, 2 * 245, false},
        {VORN_DL_FAILED, 2, 86400, 0, false, 86400, false},
    };
    for (const auto &c : cases) {
        uint32_t n = c.count;
        bool blocked;
        EXPECT_EQ(vornAssistRetryPeriod(c.status, &n, s, 65, &blocked), c.assist) << int(c.status);
        EXPECT_EQ(n, c.assistCount) << int(c.status);
        EXPECT_EQ(blocked, c.assistBlocked) << int(c.status);
        n = c.count;
        EXPECT_EQ(vornIntRetryPeriod(c.status, &n, s, 65, &blocked), c.integrity) << int(c.status);
        EXPECT_EQ(blocked, c.intBlocked) << int(c.status);
    }
    s.cap = 0;
    uint32_t n = 0;
    bool blocked;
    EXPECT_EQ(vornAssistRetryPeriod(VORN_DL_CONNECT_FAILED, &n, s, 0, &blocked), 0u);
    EXPECT_EQ(vornAssistRetryPeriod(VORN_DL_FAILED, &n, s, 0, &blocked), 0u);
}

TEST(VornAge, TheEngineAgeSetsTheRefreshOrAsksForADownload) {
    uint64_t secs = 0;
    EXPECT_FALSE(vornAgeDue(100, 120, 604800, &secs));
    EXPECT_EQ(secs, (604800u / 3600 - 100) * 3600u);
    EXPECT_FALSE(vornAgeDue(120, 120, 604800, &secs));
    EXPECT_EQ(secs, 48u * 3600);
    EXPECT_TRUE(vornAgeDue(121, 120, 604800, &secs));
    EXPECT_FALSE(vornAgeDue(50, 168, 172800, &secs));
    EXPECT_EQ(secs, 0u);
}

TEST(VornRateLimit, OneGoodDownloadADayWithAValidTime) {
    with_vorn([] {
        time_testing::set_ms(0, 500ull * 86400000);
        VornNvItems nv;
        EXPECT_TRUE(vornCheckRateLimit(true, true, nv));
        EXPECT_FALSE(vornCheckRateLimit(true, false, nv));
        EXPECT_TRUE(vornCheckRateLimit(false, false, nv));
        nv.incrementDaily("vorn_request_rate");
        EXPECT_FALSE(vornCheckRateLimit(true, true, nv));
        EXPECT_TRUE(vornCheckRateLimit(false, true, nv));
    });
}

TEST(VornTime, AFailedExchangeReportsTheLastResultWhileYoungerThanTheInterval) {
    VornTimeRequest t;
    VornSntpResult none;
    EXPECT_FALSE(t.finish(false, none, 0, 1000000, 86400).ok);
    VornSntpResult r;
    r.timeMs = 1765000000000ull;
    r.uncertaintyMs = 20;
    auto rep = t.finish(true, r, 5000, 1000000, 86400);
    EXPECT_TRUE(rep.ok);
    EXPECT_EQ(rep.timeMs, r.timeMs);
    EXPECT_EQ(rep.referenceMs, 5000u);
    // Two hours later the exchange fails: the earlier result still counts.
    rep = t.finish(false, none, 0, 1000000 + 7200, 86400);
    EXPECT_TRUE(rep.ok);
    EXPECT_EQ(rep.timeMs, r.timeMs);
    EXPECT_EQ(rep.referenceMs, 5000u);
    EXPECT_FALSE(t.finish(false, none, 0, 1000000 + 86400, 86400).ok);
    EXPECT_FALSE(t.finish(false, none, 0, 999999, 86400).ok);   // the clock went back
}

TEST(VornTime, TheCachedTimeForInjectionIsTheEnginesThenTheLastSntpWithinAWeek) {
    VornTimeRequest t;
    uint64_t time = 0, stamp = 0;
    EXPECT_FALSE(t.cachedTime(1000, &time, &stamp));
    VornSntpResult r;
    r.timeMs = 1765000000000ull;
    t.finish(true, r, 2000, 50, 86400);
    ASSERT_TRUE(t.cachedTime(3000, &time, &stamp));
    EXPECT_EQ(time, r.timeMs);
    EXPECT_EQ(stamp, 2000u);
    t.setEngineTime(1765000100000ull, 4000);
    t.setEngineTime(1765000050000ull, 4500);   // older: not kept
    ASSERT_TRUE(t.cachedTime(5000, &time, &stamp));
    EXPECT_EQ(time, 1765000100000ull);
    EXPECT_EQ(stamp, 4000u);
    EXPECT_FALSE(t.cachedTime(4000 + 604800000ull, &time, &stamp));
}

void keep_order(std::vector<std::string> &) {}

TEST(VornServers, LimitsCountersAndTheResultOfTheWalk) {
    with_vorn([] {
        time_testing::set_ms(0, 500ull * 86400000);
        const std::vector<std::string> two = {"http://a.test/vorn3gr.bin", "http://b.test/vorn3gr.bin"};
        {
            // Both servers at two attempts today: both skipped, 7, nothing fetched.
            VornNvItems nv;
            for (const auto &u : two) nv.incrementDaily(u), nv.incrementDaily(u);
            int fetched = 0;
            const auto fetch = [&](const std::string &, std::string *) { ++fetched; return uint8_t(0); };
            EXPECT_EQ(vornTryServers(two, 0, true, nv, fetch, nullptr, keep_order), VORN_DL_THROTTLED);
            EXPECT_EQ(fetched, 0);
            // Without throttling they are tried.
            EXPECT_EQ(vornTryServers(two, 0, false, nv, fetch, nullptr, keep_order), VORN_DL_SUCCESS);
            EXPECT_EQ(fetched, 1);
        }
        efs_unlink(kVornNvPath);
        {
            VornNvItems nv;
            std::vector<std::string> tried;
            std::vector<uint8_t> answers = {VORN_DL_DNS_FAILED, VORN_DL_FAILED, VORN_DL_SUCCESS};
            const auto fetch = [&](const std::string &u, std::string *d) {
                tried.push_back(u);
                const uint8_t rc = answers[tried.size() - 1];
                if (rc == 0) *d = "file";
                return rc;
            };
            const std::vector<std::string> three = {"http://a.test/x", "http://b.test/x", "http://c.test/x"};
            std::string data;
            EXPECT_EQ(vornTryServers(three, 0, true, nv, fetch, &data, keep_order), VORN_DL_SUCCESS);
            EXPECT_EQ(tried, three);
            EXPECT_EQ(data, "file");
            // A name not resolved is not an attempt; the others are.
            EXPECT_EQ(nv.dailyCount("http://a.test/x"), 0u);
            EXPECT_EQ(nv.dailyCount("http://b.test/x"), 1u);
            EXPECT_EQ(nv.dailyCount("vorn_request_retry"), 2u);
            // A connect failure ends the walk.
            tried.clear();
            answers = {VORN_DL_CONNECT_FAILED, VORN_DL_SUCCESS};
            EXPECT_EQ(vornTryServers(three, 1, true, nv, fetch, &data, keep_order), VORN_DL_CONNECT_FAILED);
            EXPECT_EQ(tried.size(), 1u);
            // Six attempts over all servers today stop every server.
            for (int i = 0; i < 4; ++i) nv.incrementDaily("vorn_request_retry");
            tried.clear();
            EXPECT_EQ(vornTryServers({"http://d.test/x"}, 0, true, nv, fetch, &data, keep_order), VORN_DL_THROTTLED);
            EXPECT_TRUE(tried.empty());
            EXPECT_EQ(vornTryServers({}, 0, true, nv, fetch, &data, keep_order), VORN_DL_THROTTLED);
        }
    });
}

TEST(VornServers, IntegrityFileNamesAndRegion) {
    uint8_t region = 9;
    const auto out = vornIntegrityServers({"http://a/x/plain", "https://b/vorn3grc.bin", "nope"}, true, &region);
    EXPECT_EQ(region, 2);
    EXPECT_EQ(out, (std::vector<std::string>{"http://a/x/vorn3int.bin", "https://b/vorn3int.bin", "nope"}));
    vornIntegrityServers({"https://b/vorn3grc.bin"}, false, &region);
    EXPECT_EQ(region, 0);
}

}  // namespace
