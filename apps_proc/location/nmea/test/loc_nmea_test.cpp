// The sentences' text: fields, talkers, counts, checksums, the fixed set
// without a position, bad reports.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <sstream>

#include "loc_nmea.h"
#include "loc_nmea_fixes.h"

using namespace loc_nmea_testing;

namespace {

// Known fixes and satellite reports go through the generators, and the resulting text is compared
// with literal sentences. Most tests get their sentences from positionSentences or
// loc_nmea_generate_sv, pick one by kind with find, and strip its ending with body, which verifies
// the checksum on the way. The expected literals can therefore leave the checksum out. The last
// test feeds modem messages to the converters instead and looks at their joined text and return
// codes.
std::vector<std::string> positionSentences(const Fix &f, uint32_t mask = LOC_NMEA_MASK_ALL, bool full = true) {
    std::vector<std::string> out;
    loc_nmea_generate_pos(f.location, f.extended, full, out, mask);
    return out;
}

// The sentence without "*XX\r\n", after checking that ending.
std::string body(const std::string &s) {
    // The ending "*XX\r\n" takes five characters and the "$" one more. EXPECT does not stop the
    // test, so the early return below keeps s.size() - 5 from wrapping around.
    EXPECT_GE(s.size(), 6u) << s;
    if (s.size() < 6) return s;
    const std::string b = s.substr(0, s.size() - 5);
    unsigned sum = 0;
    // Starting at 1 leaves the "$" out of the sum.
    for (size_t i = 1; i < b.size(); i++) sum ^= uint8_t(b[i]);
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    EXPECT_EQ(s.substr(s.size() - 5), tail) << s;
    return b;
}

// Splits at commas with the address, such as "$GPGGA", as field 0, so the indexes match the NMEA
// field numbers.
std::vector<std::string> fields(const std::string &s) {
    std::vector<std::string> f;
    std::stringstream in(body(s));
    std::string x;
    while (std::getline(in, x, ',')) f.push_back(x);
    // getline yields nothing after a final comma: "a,b," gives only "a" and "b", so the empty last
    // field is added by hand.
    if (!s.empty() && body(s).back() == ',') f.push_back("");
    return f;
}

// The kind starts at offset 3, after "$" and the two-letter talker. The result points into the
// vector, so it is valid only while that vector lives unchanged; null means no such sentence.
const std::string *find(const std::vector<std::string> &all, const char *kind) {
    for (const auto &s : all)
        if (s.compare(3, 3, kind) == 0) return &s;
    return nullptr;
}

}  // namespace

TEST(LocNmea, ChecksumCoversEverythingBetweenDollarAndStar) {
    char buf[LOC_NMEA_MAX_LENGTH] = "$GPGSA,A,1,,,,,,,,,,,,,,,";
    unsigned sum = 0;
    for (const char *p = buf + 1; *p; p++) sum ^= uint8_t(*p);
    char want[64];
    snprintf(want, sizeof want, "$GPGSA,A,1,,,,,,,,,,,,,,,*%02X\r\n", sum);
    // The return value is the length of the whole sentence, ending included.
    EXPECT_EQ(loc_nmea_put_checksum(buf, sizeof buf), int(strlen(want)));
    EXPECT_STREQ(buf, want);
    // "$GPGSA" and its NUL fill 7 of the 8 bytes, so the five-character ending cannot fit. A
    // refusal must leave the text as it was.
    char tight[8] = "$GPGSA";   // no room for the checksum
    EXPECT_EQ(loc_nmea_put_checksum(tight, sizeof tight), -1);
    EXPECT_STREQ(tight, "$GPGSA");
}

TEST(LocNmea, GpsOnlyFixListsTwelveUsedOfFourteen) {
    const auto all = positionSentences(fixAt(48.1, 11.5, lowBits(14)), LOC_NMEA_MASK_GPS | LOC_NMEA_MASK_GLONASS);
    ASSERT_EQ(all.size(), 5u);   // GSA (GPS only: GLONASS has none used), VTG, RMC, GGA, GNS
    // GSA has twelve satellite slots, so 13 and 14 of the 14 used are left out. After the slots
    // come PDOP, HDOP, VDOP and the system id.
    EXPECT_EQ(body(all[0]), "$GPGSA,A,3,01,02,03,04,05,06,07,08,09,10,11,12,1.5,0.9,1.2,1");
    const auto gga = fields(*find(all, "GGA"));
    EXPECT_EQ(gga[0], "$GPGGA");
    // The GGA count stops at 12 while GNS below gives the full 14.
    EXPECT_EQ(gga[7], "12");
    const auto gns = fields(*find(all, "GNS"));
    EXPECT_EQ(gns[6], "ANNNNN");
    EXPECT_EQ(gns[7], "14");
}

TEST(LocNmea, TwoConstellationsUseCombinedTalkersButGgaStaysGps) {
    const auto all = positionSentences(fixAt(48.1, 11.5, lowBits(6), lowBits(4)));
    int gsa = 0;
    for (const auto &s : all) {
        if (s.compare(3, 3, "GGA") == 0) EXPECT_EQ(s.substr(0, 3), "$GP");
        else EXPECT_EQ(s.substr(0, 3), "$GN") << s;
        gsa += s.compare(3, 3, "GSA") == 0;
    }
    EXPECT_EQ(gsa, 2);
    // The four lowest GLONASS mask bits appear as ids 65 to 68, and eight empty slots make up the
    // twelve.
    EXPECT_EQ(body(all[1]), "$GNGSA,A,3,65,66,67,68,,,,,,,,,1.5,0.9,1.2,2");
}

TEST(LocNmea, FieldsOfOneFix) {
    const auto all = positionSentences(fixAt(-33.5, -151.2, lowBits(8)), LOC_NMEA_MASK_GPS);
    // The 10 m/s of the fix is 19.4 knots and 36.0 km/h. The magnetic track repeats the true one.
    EXPECT_EQ(body(*find(all, "VTG")), "$GPVTG,45.0,T,45.0,M,19.4,N,36.0,K,A");
    // Coordinates are degrees times 100 plus minutes, with the sign moved into the letter: -33.5
    // is 33 degrees 30 minutes, so 3330.00000,S, and -151.2 becomes 15112.00000,W.
    EXPECT_EQ(body(*find(all, "RMC")), "$GPRMC,123519.25,A,3330.00000,S,15112.00000,W,19.4,45.0,150326,,,A,V");
    EXPECT_EQ(body(*find(all, "GGA")), "$GPGGA,123519.25,3330.00000,S,15112.00000,W,1,08,0.9,100.0,M,20.0,M,,");
    // GNS has the GN talker even in this fix that uses GPS alone, unlike the three sentences
    // above.
    EXPECT_EQ(body(*find(all, "GNS")), "$GNGNS,123519.25,3330.00000,S,15112.00000,W,ANNNNN,08,0.9,100.0,20.0,,,V");
}

TEST(LocNmea, NoPositionGivesTheFixedSet) {
    const auto all = positionSentences(fixAt(0, 0, 0), LOC_NMEA_MASK_GPS | LOC_NMEA_MASK_GLONASS, false);
    std::vector<std::string> bodies;
    for (const auto &s : all) bodies.push_back(body(s));
    // The order matters as well as the text: one empty GSA for each constellation in the mask, a
    // combined GNGSA, then VTG, RMC and GGA.
    EXPECT_EQ(bodies, (std::vector<std::string>{"$GPGSA,A,1,,,,,,,,,,,,,,,", "$GLGSA,A,1,,,,,,,,,,,,,,,",
                                                "$GNGSA,A,1,,,,,,,,,,,,,,,", "$GNVTG,,T,,M,,N,,K,N",
                                                "$GNRMC,,V,,,,,,,,,,N,V", "$GPGGA,,,,,,0,,,,,,,,"}));
}

TEST(LocNmea, SatellitesInSentencesOfFour) {
    // Nine satellites need three sentences of 4, 4 and 1. The fifth has i = 4, so its entry is 05
    // with elevation 10 + 20 = 30, azimuth 120 and C/N0 24. The GLONASS case shows that a
    // constellation in the mask with nothing in view still gets one empty sentence. Galileo id 301
    // is written as 01.
    struct Case {
        Group group;
        uint32_t mask;
        std::vector<std::string> want;
    } cases[] = {
        {{LOC_GNSS_CONSTELLATION_GPS, 9, 4},
         LOC_NMEA_MASK_GPS,
         {"$GPGSV,3,1,09,01,10,000,20,02,15,030,21,03,20,060,22,04,25,090,23,1",
          "$GPGSV,3,2,09,05,30,120,24,06,35,150,25,07,40,180,26,08,45,210,27,1", "$GPGSV,3,3,09,09,50,240,28,1"}},
        {{LOC_GNSS_CONSTELLATION_GLONASS, 2, 0},
         LOC_NMEA_MASK_GPS | LOC_NMEA_MASK_GLONASS,
         {"$GPGSV,1,1,0,1", "$GLGSV,1,1,02,65,10,000,20,66,15,030,21,1"}},
        {{LOC_GNSS_CONSTELLATION_GALILEO, 1, 0}, LOC_NMEA_MASK_GALILEO, {"$GAGSV,1,1,01,01,10,000,20,7"}},
    };
    for (const Case &c : cases) {
        auto svs = std::make_unique<LocGnssSvStatus>();
        skyOf({c.group}, svs.get());
        std::vector<std::string> out;
        loc_nmea_generate_sv(*svs, c.mask, out);
        std::vector<std::string> bodies;
        for (const auto &s : out) bodies.push_back(body(s));
        EXPECT_EQ(bodies, c.want);
    }
}

TEST(LocNmea, SatelliteReportBeyondItsCapacityIsDropped) {
    auto svs = std::make_unique<LocGnssSvStatus>();
    skyOf({{LOC_GNSS_CONSTELLATION_GPS, 79, 0}}, svs.get());
    // The count is raised by hand because skyOf itself stops at LOC_GNSS_MAX_SVS.
    svs->num_svs = 80;
    std::vector<std::string> out;
    loc_nmea_generate_sv(*svs, LOC_NMEA_MASK_ALL, out);
    EXPECT_TRUE(out.empty());
}

TEST(LocNmea, ConvertersOfTheModemsReports) {
    loc_position_report_ind_msg pos{};
    pos.sessionStatus = 0;
    pos.latitude_valid = pos.longitude_valid = 1;
    pos.latitude = -33.5;
    pos.longitude = 151.2;
    pos.timestampUtc_valid = 1;
    pos.timestampUtc = kFixTime;
    pos.speedHorizontal_valid = 1;
    pos.speedHorizontal = 10.0f;
    std::string text;
    ASSERT_EQ(loc_nmea_from_position(pos, &text), 0);
    // No heading was marked valid, so the track field between 19.4 and the date stays empty.
    EXPECT_NE(text.find("$GPRMC,123519.25,A,3330.00000,S,15112.00000,E,19.4,,150326,,,A,V*"), std::string::npos)
        << text;
    pos.sessionStatus = 1;   // in progress: no full set
    ASSERT_EQ(loc_nmea_from_position(pos, &text), 0);
    EXPECT_NE(text.find("$GNRMC,,V,,,,,,,,,,N,V*"), std::string::npos) << text;
    // Status 0 gave a full set and 1 the fixed set; 2 is refused with -1.
    pos.sessionStatus = 2;
    EXPECT_EQ(loc_nmea_from_position(pos, &text), -1);

    auto sv = std::make_unique<loc_sv_info_ind_msg>();
    EXPECT_EQ(loc_nmea_from_sv_report(*sv, &text), -1);   // empty
    sv->svList_valid = 1;
    sv->svList_len = 1;
    sv->svList[0].system = ZVMI_LOC_SYSTEM_GPS;
    sv->svList[0].gnssSvId = 7;
    // 44.6 is rounded, not cut, and appears as 45.
    sv->svList[0].elevation = 44.6f;
    sv->svList[0].azimuth = 200.0f;
    sv->svList[0].snr = 38.0f;
    ASSERT_EQ(loc_nmea_from_sv_report(*sv, &text), 0);
    EXPECT_EQ(text.substr(0, text.find('*')), "$GPGSV,1,1,01,07,45,200,38,1");
    // One more than the list can hold must be refused before any entry is read.
    sv->svList_len = LOC_GNSS_MAX_SVS + 1;
    EXPECT_EQ(loc_nmea_from_sv_report(*sv, &text), -1);
}
