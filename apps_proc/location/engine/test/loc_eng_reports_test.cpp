// The engine's reports converted into the adapters' records: positions,
// satellites, breach coordinates and the registered event masks.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <memory>
#include <string>

#include "loc_eng_reports.h"

namespace {

// Checks the conversions field by field with small hand-made messages, mainly at the edges: range
// ends, confidence limits, overlong lengths and unterminated strings. This helper builds the
// successful fix that the position tests then alter, with all other valid flags zero. Expected
// values are written out as numbers or simple formulas, so a change in a record's size or flag
// bits shows up here too.
loc_position_report_ind_msg fix(double lat, double lon) {
    loc_position_report_ind_msg ind{};
    ind.sessionStatus = 0;
    ind.latitude_valid = ind.longitude_valid = 1;
    ind.latitude = lat;
    ind.longitude = lon;
    return ind;
}

// Covers both sides of the limit: 50 percent is scaled and 68 is not. The output flag utc starts
// as true so that its reset is seen.
TEST(PositionReport, ConfidenceBelow68ScalesTheCircularAccuracy) {
    auto ind = std::make_unique<loc_position_report_ind_msg>(fix(-33.5, 151.25));
    ind->horUncCircular_valid = 1;
    ind->horUncCircular = 10.0f;
    ind->horConfidence_valid = 1;
    ind->horConfidence = 50;
    LocPositionRecord loc;
    PositionExtraRecord ext;
    int32_t status = -1;
    bool utc = true;
    ASSERT_TRUE(convertPositionReport(*ind, &loc, &ext, &status, &utc));
    // Fixes the record's size in bytes; a new or widened field in LocPositionRecord breaks this
    // and the same checks below.
    EXPECT_EQ(loc.size, 72u);
    EXPECT_EQ(loc.flags, LOC_POSITION_HAS_LAT_LONG | LOC_POSITION_HAS_ACCURACY);
    EXPECT_DOUBLE_EQ(loc.latitude, -33.5);
    EXPECT_FLOAT_EQ(loc.accuracy, 10.0f * 1.072f);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(utc);

    // The same records are used again, which works because the conversion clears them first.
    ind->horConfidence = 68;
    ASSERT_TRUE(convertPositionReport(*ind, &loc, &ext, &status, &utc));
    EXPECT_FLOAT_EQ(loc.accuracy, 10.0f);
}

// Half axes 3 and 4 give the root of 9 + 16, which is 5. Neither a circle nor a confidence is set,
// so the fallback is used unscaled.
TEST(PositionReport, EllipseGivesTheAccuracyWithoutACircle) {
    auto ind = std::make_unique<loc_position_report_ind_msg>(fix(1, 2));
    ind->horUncEllipseSemiMajor_valid = ind->horUncEllipseSemiMinor_valid = 1;
    ind->horUncEllipseSemiMajor = 3;
    ind->horUncEllipseSemiMinor = 4;
    LocPositionRecord loc;
    PositionExtraRecord ext;
    int32_t status;
    bool utc;
    ASSERT_TRUE(convertPositionReport(*ind, &loc, &ext, &status, &utc));
    EXPECT_FLOAT_EQ(loc.accuracy, 5.0f);
    // Only the two axes are valid in this message, so these two bits are their flags in the
    // extended record, set besides the combined accuracy.
    EXPECT_EQ(ext.flags & 0x600u, 0x600u);
}

// Walks through reported and dropped session statuses. Status 1 appears with and without a
// latitude, since it needs a position, while 2, 3 and 8 are reported without one.
TEST(PositionReport, SessionStatusesGiveTheirReportStatus) {
    struct Case {
        uint32_t session;
        bool latLon;
        bool reported;
        int32_t status;
    } cases[] = {
        {0, true, true, 0}, {1, true, true, 1}, {1, false, false, 0}, {2, false, true, 2},
        {3, false, true, 3}, {8, false, true, 4}, {5, true, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.session);
        auto ind = std::make_unique<loc_position_report_ind_msg>(fix(10, 20));
        ind->sessionStatus = c.session;
        // Only the latitude is withdrawn; one missing coordinate is enough to drop a fix.
        ind->latitude_valid = c.latLon;
        LocPositionRecord loc;
        PositionExtraRecord ext;
        int32_t status = -1;
        bool utc;
        EXPECT_EQ(convertPositionReport(*ind, &loc, &ext, &status, &utc), c.reported);
        // For a dropped report the conversion leaves status unwritten, so there is nothing further
        // to compare.
        if (!c.reported) continue;
        EXPECT_EQ(status, c.status);
        // End states carry no position even though the message has a longitude: the flags stay 0
        // and only the size is set.
        if (c.session >= 2) {
            EXPECT_EQ(loc.flags, 0u);
            EXPECT_EQ(loc.size, 72u);
        }
    }
}

TEST(PositionReport, SatellitesUsedReachTheirConstellationMasks) {
    auto ind = std::make_unique<loc_position_report_ind_msg>(fix(0, 0));
    // The first and last id of each range, then 0, 33, 198 and 400, which lie in none and must
    // leave no bit.
    const uint16_t ids[] = {1, 32, 65, 96, 201, 235, 301, 336, 193, 197, 0, 33, 198, 400};
    ind->gnssSvUsedList_valid = 1;
    ind->gnssSvUsedList_len = sizeof ids / sizeof ids[0];
    memcpy(ind->gnssSvUsedList, ids, sizeof ids);
    LocPositionRecord loc;
    PositionExtraRecord ext;
    int32_t status;
    bool utc;
    ASSERT_TRUE(convertPositionReport(*ind, &loc, &ext, &status, &utc));
    EXPECT_EQ(ext.gpsSvUsedMask, 0x80000001u);
    EXPECT_EQ(ext.gloSvUsedMask, 0x80000001u);
    // The top bit is the last id minus the first: 235 - 201 = 34 here and 336 - 301 = 35 for
    // Galileo, both beyond a 32-bit mask.
    EXPECT_EQ(ext.bdsSvUsedMask, 0x1ull | (1ull << 34));
    EXPECT_EQ(ext.galSvUsedMask, 0x1ull | (1ull << 35));
    // QZSS ids 193 and 197 are bits 0 and 4, together 0x11.
    EXPECT_EQ(ext.qzssSvUsedMask, 0x11u);

    // The extended list wins when valid; a length beyond the array stops
    // at the array's end.
    ind->expandedGnssSvUsedList_valid = 1;
    ind->expandedGnssSvUsedList_len = 0xFFFFFFFFu;
    // The remaining entries are zero and match no range, so id 2 alone counts and sets bit 1.
    ind->expandedGnssSvUsedList[0] = 2;
    ASSERT_TRUE(convertPositionReport(*ind, &loc, &ext, &status, &utc));
    EXPECT_EQ(ext.gpsSvUsedMask, 0x2u);
    // The plain list is still valid and names GLONASS ids; 0 shows that it is ignored and that
    // masks of the earlier run are gone.
    EXPECT_EQ(ext.gloSvUsedMask, 0u);
}

TEST(SvInfo, CarrierFrequenciesBySignalType) {
    struct Case {
        uint64_t type;
        uint8_t k;
        double hz;
    } cases[] = {
        {0x1, 0, 1575.42e6},   {0x2000, 0, 1575.42e6},  {0x20000, 0, 1575.42e6}, {0x4, 0, 1227.6e6},
        {0x8000, 0, 1227.6e6}, {0x8, 0, 1176.45e6},     {0x10000, 0, 1176.45e6}, {0x100, 0, 1207.14e6},
        {0x800, 0, 1207.14e6}, {0x200, 0, 1561.098e6},
        {0x10, 1, 1602e6 + (1 - 8) * 562.5e3},  {0x10, 14, 1602e6 + (14 - 8) * 562.5e3},
        {0x20, 1, 1246e6 + (1 - 8) * 437.5e3},  {0x20, 14, 1246e6 + (14 - 8) * 437.5e3},
        {0x10, 0, 1602e6},     {0x20, 15, 1246e6},      {0x40000, 0, 0},         {0x3, 0, 0},
    };
    // Besides each band the table tries GLONASS channels 1 and 14, channels 0 and 15 that fall
    // back to the centre, a bit above the known types, and 0x3 with two bits, both giving 0.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_FLOAT_EQ(carrierFrequencyOf(c.type, c.k), float(c.hz));
    }
}

// Two entries are converted, one ordinary and one with unknown system 9 and a two-bit signal type,
// which stays in the list with constellation unknown and signal mask 0.
TEST(SvInfo, ListConvertedAndEightyDropped) {
    auto ind = std::make_unique<loc_sv_info_ind_msg>();
    ind->svList_valid = 1;
    ind->svList_len = 2;
    ind->svList[0] = loc_sv_info{0, ZVMI_LOC_SYSTEM_GLONASS, 70, 0, 3, 0, 0x1FF, 45.f, 90.f, 38.f, 0x10, 1, {}};
    ind->svList[1] = loc_sv_info{0, 9, 5, 0, 0, 0, 0, 0, 0, 0, 0x3, 0, {}};
    auto rep = std::make_unique<LocGnssSvStatus>();
    ASSERT_TRUE(convertSvInfo(*ind, rep.get()));
    EXPECT_EQ(rep->size, 2892u);
    EXPECT_EQ(rep->num_svs, 2u);
    EXPECT_EQ(rep->gnss_sv_list[0].constellation, LOC_GNSS_CONSTELLATION_GLONASS);
    // The message carries 0x1FF; the record keeps eight bits.
    EXPECT_EQ(rep->gnss_sv_list[0].flags, 0xFFu);
    EXPECT_EQ(rep->gnss_sv_list[0].gnssSignalTypeMask, 0x10u);
    // Channel 3 lies five steps below the centre: 1602 - 2.8125 = 1599.1875 MHz.
    EXPECT_FLOAT_EQ(rep->gnss_sv_list[0].carrier_frequency, float(1602e6 + (3 - 8) * 562.5e3));
    EXPECT_EQ(rep->gnss_sv_list[1].constellation, LOC_GNSS_CONSTELLATION_UNKNOWN);
    EXPECT_EQ(rep->gnss_sv_list[1].gnssSignalTypeMask, 0u);

    // The limit from both sides: 80 entries are refused altogether, 79 still pass. Withdrawing the
    // valid flag then refuses the same list.
    ind->svList_len = 80;
    EXPECT_FALSE(convertSvInfo(*ind, rep.get()));
    ind->svList_len = 79;
    EXPECT_TRUE(convertSvInfo(*ind, rep.get()));
    ind->svList_valid = 0;
    EXPECT_FALSE(convertSvInfo(*ind, rep.get()));
}

TEST(SvInfo, ConstellationsMapped) {
    // The index is the service's system number. Numbers 4 and 6 both give 5, and the ends 0 and 8
    // are unknown.
    const uint8_t want[] = {0, 1, 6, 2, 5, 3, 5, 4, 0};
    for (uint32_t s = 0; s < sizeof want; s++) EXPECT_EQ(constellationOf(s), want[s]) << s;
}

TEST(Breach, DegreesPassAndFixedPointIsScaled) {
    EXPECT_DOUBLE_EQ(breachCoordinate(45.0, 90), 45.0);
    // 8388608 is 2^23, a quarter of the 2^25 units that make 180 degrees, hence 45.
    EXPECT_DOUBLE_EQ(breachCoordinate(8388608.0, 90), 45.0);
    // The limit itself still counts as degrees, so -180 is not scaled.
    EXPECT_DOUBLE_EQ(breachCoordinate(-180.0, 180), -180.0);
    EXPECT_EQ(breachTypeOf(1), 0u);
    EXPECT_EQ(breachTypeOf(2), 1u);
    EXPECT_EQ(breachTypeOf(3), 4u);
}

// The starting type 9 and timestamp 1 are values the tests never expect, so an output that
// convertBreach failed to write would be noticed.
struct Converted {
    uint32_t id = 0, type = 9;
    LocPositionRecord location{};
    uint64_t timestamp = 1;
};

Converted convertedBreach(const loc_geofence_breach_ind_msg &ind) {
    Converted c;
    convertBreach(ind, &c.id, &c.type, &c.location, &c.timestamp);
    return c;
}

// The whole record of event 53 as the service's indication decodes into it.
TEST(Breach, TheRecordBecomesAnIdATypeAndALocation) {
    struct Row {
        double lat, lon;
        double wantLat, wantLon;
    };
    // Plain degrees, fixed point for both coordinates (2^24 units are 90 degrees), and the lowest
    // permitted degrees.
    const Row rows[] = {{45.0, 8.5, 45.0, 8.5}, {8388608.0, 16777216.0, 45.0, 90.0}, {-90.0, -180.0, -90.0, -180.0}};
    for (const Row &r : rows) {
        loc_geofence_breach_ind_msg ind{};
        ind.geofenceId = 7;
        ind.breachType = 2;
        ind.timestampUtc_valid = 1;
        ind.timestampUtc = 1765760400000ull;
        ind.latitude_valid = ind.longitude_valid = 1;
        ind.latitude = r.lat;
        ind.longitude = r.lon;
        ind.horUncMinor_valid = ind.horUncMajor_valid = 1;
        ind.horUncMinor = 3;
        ind.horUncMajor = 4;
        ind.altitude_valid = 1;
        ind.altitude = 410.5f;
        ind.speedHorizontal_valid = 1;
        ind.speedHorizontal = 1.5f;
        const Converted c = convertedBreach(ind);
        const LocPositionRecord &l = c.location;
        EXPECT_EQ(c.id, 7u);
        EXPECT_EQ(c.type, 1u);
        EXPECT_EQ(l.size, 72u);
        // An exact comparison: heading is not valid in the message, so its flag must be missing.
        EXPECT_EQ(l.flags, LOC_POSITION_HAS_LAT_LONG | LOC_POSITION_HAS_ALTITUDE | LOC_POSITION_HAS_SPEED |
                               LOC_POSITION_HAS_ACCURACY);
        EXPECT_DOUBLE_EQ(l.latitude, r.wantLat);
        EXPECT_DOUBLE_EQ(l.longitude, r.wantLon);
        EXPECT_FLOAT_EQ(l.accuracy, 5.0f);
        EXPECT_DOUBLE_EQ(l.altitude, 410.5);
        EXPECT_EQ(l.timestamp, 1765760400000ull);
        EXPECT_EQ(c.timestamp, 1765760400000ull);
    }
    // Without a position: an empty record of its size.
    loc_geofence_breach_ind_msg bare{};
    bare.geofenceId = 3;
    bare.breachType = 1;
    const Converted c = convertedBreach(bare);
    EXPECT_EQ(c.type, 0u);
    EXPECT_EQ(c.location.size, 72u);
    EXPECT_EQ(c.location.flags, 0u);
    // Also shows that the output is overwritten with 0 when the message has no valid time.
    EXPECT_EQ(c.timestamp, 0u);
}

// First the plain sentence, whose length excludes the terminator, then an expanded one that fills
// its whole array; the reported length must stop at the array's end.
TEST(Nmea, TheExpandedSentenceWhenPresentBoundedByItsArray) {
    auto ind = std::make_unique<loc_nmea_ind_msg>();
    strcpy(ind->nmea, "$GPGGA,1");
    size_t n = 0;
    EXPECT_STREQ(nmeaSentenceOf(*ind, &n), "$GPGGA,1");
    EXPECT_EQ(n, 8u);
    ind->expandedNmea_valid = 1;
    memset(ind->expandedNmea, 'x', sizeof ind->expandedNmea);   // no terminator
    nmeaSentenceOf(*ind, &n);
    EXPECT_EQ(n, size_t(ZVMI_LOC_NMEA_EXPANDED_MAX));
}

TEST(EventMask, AdapterBitsToServiceBits) {
    // The combined case 0x180D adds up to 0x1F05: bit 0x1 passes through, 0x4 and 0x8 share
    // service bit 0x4, and the overlapping groups add the rest.
    struct Case {
        uint32_t adapter;
        uint64_t service;
    } cases[] = {
        {0x1, 0x1 | 0x100 | 0x1000}, {0x2, 0x2 | 0x200}, {0x4, 0x4 | 0x1000},
        {0x8, 0x4 | 0x100 | 0x200 | 0x1000}, {0x20, 0x38}, {0x100, 0x40}, {0x800, 0x400},
        {0x1000, 0x800}, {0x80000, 0x10000}, {0x180D, 0x1 | 0x4 | 0x100 | 0x200 | 0x1000 | 0x400 | 0x800},
    };
    for (const Case &c : cases) EXPECT_EQ(toServiceEventMask(c.adapter), c.service) << std::hex << c.adapter;
    // 0x4047 is the sum of the five bits that idleEventMask removes.
    EXPECT_EQ(idleEventMask(0xFFFF), 0xFFFFull & ~0x4047ull);
}

}  // namespace

// Result and source come from the arguments, the other values from the message. Names are checked
// at three lengths: ordinary, empty and filling the slot.
TEST(VornInfo, ValuesPassWithTheResultAndNamesEndWithinTheirSlots) {
    auto ind = std::make_unique<loc_vorn_info_ind_msg>();
    memset(ind.get(), 0, sizeof *ind);
    ind->validMask = 0x3F;
    ind->absoluteAgeHours = 5;
    ind->relativeAge = 7200;
    ind->indicator = 1;
    ind->preferredAgeHours = 24;
    // The last name of each list fills its slot without an end.
    memset(ind->vornServers[2], 'v', sizeof ind->vornServers[2]);
    memset(ind->timeServers[2], 't', sizeof ind->timeServers[2]);
    strcpy(ind->vornServers[0], "https://one.test/a.bin");
    auto names = std::make_unique<VornInfoNames>();
    VornInfoReport r;
    convertVornInfo(*ind, 3, 7, names.get(), &r);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.source, 7);
    EXPECT_EQ(r.mask, 0x3Fu);
    EXPECT_EQ(r.absoluteAgeHours, 5);
    EXPECT_EQ(r.relativeAge, 7200u);
    EXPECT_EQ(r.indicator, 1);
    EXPECT_EQ(r.preferredAgeHours, 24);
    EXPECT_STREQ(r.vornServers[0], "https://one.test/a.bin");
    EXPECT_STREQ(r.vornServers[1], "");
    // The slot was filled completely, so the last character gives way to the terminator and 255
    // remain.
    EXPECT_EQ(std::string(r.vornServers[2]), std::string(255, 'v'));
    EXPECT_EQ(std::string(r.timeServers[2]), std::string(255, 't'));
    // The report points into the names, not into the answer.
    EXPECT_EQ(r.vornServers[2], names->servers[2]);
}
