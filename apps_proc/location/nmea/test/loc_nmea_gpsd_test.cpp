// Every sentence set read back by gpsd: the sentences of a fix go to gpsd
// through a pty and gpspipe prints its reports, whose TPV and SKY are
// compared with the fix. gpsd drops a sentence with a bad checksum, so the
// comparison checks those too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gpsd_peer.h"
#include "loc_nmea.h"
#include "loc_nmea_fixes.h"

using namespace loc_nmea_testing;

namespace {

// Each case is turned into position sentences and then satellite sentences in one vector, which is
// joined into a single text and replayed to gpsd by GpsdPeer. The watch call leaves the latest TPV
// and SKY lines in two strings, and its callback decides when they are complete enough to judge. A
// full case then compares the values gpsd reports with the fix. The case without a position checks
// that gpsd claims none.
struct Case {
    const char *name;
    Fix fix;
    bool full;
    uint32_t mask;
    std::initializer_list<Group> sky;
};

}  // namespace

TEST(LocNmeaGpsd, EverySentenceSetIsReadBackByGpsd) {
    // A zero from system means the shell found gpsd somewhere on the PATH, so either check is
    // enough.
    if (access("/usr/sbin/gpsd", X_OK) != 0 && system("command -v gpsd > /dev/null") != 0)
        FAIL() << "gpsd is not installed (scripts/setup installs it)";
    // The used masks and the sky groups are independent inputs: the first case has 14 satellites
    // used in the fix but only 9 in view, and only the 9 reach SKY.
    const Case cases[] = {
        {"gps-only, 14 used", fixAt(48.1, 11.5, lowBits(14)), true, LOC_NMEA_MASK_GPS,
         {{LOC_GNSS_CONSTELLATION_GPS, 9, 9}}},
        {"gps and glonass used", fixAt(-33.5, 151.2, lowBits(6), lowBits(4)), true,
         LOC_NMEA_MASK_GPS | LOC_NMEA_MASK_GLONASS,
         {{LOC_GNSS_CONSTELLATION_GPS, 6, 6}, {LOC_GNSS_CONSTELLATION_GLONASS, 4, 4}}},
        {"no usable position", fixAt(0, 0, 0), false, LOC_NMEA_MASK_GPS, {{LOC_GNSS_CONSTELLATION_GPS, 3, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> sentences;
        loc_nmea_generate_pos(c.fix.location, c.fix.extended, c.full, sentences, c.mask);
        auto svs = std::make_unique<LocGnssSvStatus>();
        skyOf(c.sky, svs.get());
        loc_nmea_generate_sv(*svs, c.mask, sentences);
        GpsdPeer gpsd(loc_nmea_join(sentences));

        std::string tpv, sky;
        uint32_t wantSats = 0;
        for (const Group &g : c.sky) wantSats += g.count;
        auto satellites = [](const std::string &s) {
            uint32_t n = 0;
            // Resuming at + 1 moves past the match just counted. An empty report counts as 0, so
            // the callback cannot accept before a SKY line has come.
            for (size_t at = s.find("\"PRN\":"); at != std::string::npos; at = s.find("\"PRN\":", at + 1)) n++;
            return n;
        };
        if (c.full) {
            // One report may lack fields that a later sentence supplies, so reading goes on until
            // height, geoid separation and satellite count are all there. After 80 reports watch
            // returns anyway, and the checks below decide.
            gpsd.watch(80, &tpv, &sky, [&](const std::string &t, const std::string &s, int) {
                return t.find("\"altMSL\"") != std::string::npos && t.find("\"geoidSep\"") != std::string::npos &&
                       satellites(s) == wantSats;
            });
            ASSERT_FALSE(tpv.empty());
            EXPECT_EQ(number(tpv, "mode"), 3) << tpv;
            EXPECT_NEAR(number(tpv, "lat"), c.fix.location.latitude, 1e-7) << tpv;
            EXPECT_NEAR(number(tpv, "lon"), c.fix.location.longitude, 1e-7) << tpv;
            // RMC carries speed in knots with one decimal: 10 m/s is written as 19.4, which reads
            // back as about 9.98 m/s, hence the tolerance of 0.05.
            EXPECT_NEAR(number(tpv, "speed"), 10.0, 0.05) << tpv;
            EXPECT_NEAR(number(tpv, "track"), 45.0, 1e-6) << tpv;
            EXPECT_NEAR(number(tpv, "altMSL"), 100.0, 1e-6) << tpv;
            // The separation is derived from the two altitudes of fixAt: 120 - 100 = 20.
            EXPECT_NEAR(number(tpv, "geoidSep"), 20.0, 1e-6) << tpv;
            std::string time;
            EXPECT_TRUE(value(tpv, "time", &time));
            EXPECT_EQ(time, "2026-03-15T12:35:19.250Z");
            EXPECT_EQ(satellites(sky), wantSats) << sky;
            for (const Group &g : c.sky)
                for (uint32_t i = 0; i < g.count; i++)
                    EXPECT_NE(sky.find("\"PRN\":" + std::to_string(firstId(g.constellation) + int(i)) + ","),
                              std::string::npos)
                        << sky;
        } else {
            // Waiting for four TPV reports gives gpsd repeated chances to report a position
            // wrongly. Satellites are not compared here.
            gpsd.watch(40, &tpv, &sky, [](const std::string &, const std::string &, int tpvs) { return tpvs >= 4; });
            ASSERT_FALSE(tpv.empty()) << "gpsd gave no report";
            // A missing mode makes number return NAN, which fails this comparison too.
            EXPECT_LE(number(tpv, "mode"), 1) << tpv;
            EXPECT_EQ(tpv.find("\"lat\""), std::string::npos) << tpv;
        }
    }
}
