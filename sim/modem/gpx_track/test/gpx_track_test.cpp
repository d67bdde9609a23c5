// GPX tracks: points, their legs' speed and bearing, and what is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "gpx_track.h"
#include "zv_temp_dir.h"

namespace {

// Wraps the points in one complete track, so a row that leaves a trkpt open makes the whole
// document malformed.
std::string gpx(const std::string &points) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<gpx version=\"1.1\" creator=\"test\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
           "<trk><name>walk</name><trkseg>\n" + points + "</trkseg></trk></gpx>\n";
}

// The legs last 10 s and 10.5 s. The last point has no ele and writes its time with an offset,
// which covers a missing field and the conversion to UTC.
const std::string kWalk = gpx(
    "<trkpt lat=\"48.1372\" lon=\"11.5756\"><ele>519.5</ele><time>2026-12-14T20:00:00Z</time></trkpt>\n"
    "<trkpt lat=\"48.1381\" lon=\"11.5756\"><ele>520</ele><time>2026-12-14T20:00:10Z</time></trkpt>\n"
    "<trkpt lat=\"48.1381\" lon=\"11.5770\"><time>2026-12-14T21:00:20.500+01:00</time></trkpt>\n");

TEST(GpxTrack, ThreePointsWithSpeedAndBearingFromTheirLegs) {
    std::vector<gpx_track::Point> t;
    std::string why;
    ASSERT_TRUE(gpx_track::parse(kWalk, &t, &why)) << why;
    ASSERT_EQ(t.size(), 3u);
    EXPECT_DOUBLE_EQ(t[0].lat, 48.1372);
    EXPECT_DOUBLE_EQ(t[0].ele, 519.5);
    EXPECT_TRUE(t[0].has_ele);
    EXPECT_FALSE(t[2].has_ele);
    // 2026-12-14T20:00:00Z, as python3's calendar.timegm gives it.
    EXPECT_EQ(t[0].unix_ms, 1797278400000);
    EXPECT_EQ(t[1].unix_ms, 1797278410000);
    EXPECT_EQ(t[2].unix_ms, 1797278420500);   // the offset taken off
    // 0.0009 degrees of latitude north in 10 s: 100.08 m; then 0.0014
    // degrees of longitude east at 48.14 degrees in 10.5 s: 103.89 m.
    EXPECT_NEAR(t[1].speed, 10.0076, 1e-3);
    // Both points share a longitude and the second lies further north.
    EXPECT_NEAR(t[1].bearing, 0.0, 1e-6);
    EXPECT_NEAR(t[2].speed, 103.8865 / 10.5, 1e-3);
    // Slightly under 90, because a great circle to a point on the same northern parallel sets out
    // a little north of east.
    EXPECT_NEAR(t[2].bearing, 89.9995, 1e-3);
    // No leg leads to the first point, so it repeats the values of the second.
    EXPECT_DOUBLE_EQ(t[0].speed, t[1].speed);
    EXPECT_DOUBLE_EQ(t[0].bearing, t[1].bearing);
}

TEST(GpxTrack, BadInputIsRefusedWithAReason) {
    // Each reason is only a part of the message expected, as the full one also carries details
    // such as the line number.
    const struct {
        std::string text;
        const char *reason;
    } rows[] = {
        {"not xml at all", "not GPX"},
        {gpx(""), "no track points"},
        {gpx("<trkpt lon=\"1\"/>"), "latitude"},
        {gpx("<trkpt lat=\"91\" lon=\"1\"/>"), "latitude"},
        {gpx("<trkpt lat=\"1\" lon=\"x\"/>"), "longitude"},
        {gpx("<trkpt lat=\"1\" lon=\"2\"><ele>high</ele></trkpt>"), "ele is not a number"},
        {gpx("<trkpt lat=\"1\" lon=\"2\"><time>yesterday</time></trkpt>"), "time is not a UTC time"},
        {gpx("<trkpt lat=\"1\" lon=\"2\"><time>2026-12-14T20:00:00</time></trkpt>"), "time is not a UTC time"},
        {gpx("<trkpt lat=\"1\" lon=\"2\"><ele>" + std::string(300, '1') + "</ele></trkpt>"), "longer than 256"},
        {gpx("<trkpt lat=\"1\" lon=\"2\">"), "not GPX"},
    };
    for (const auto &r : rows) {
        // The vector starts with one point in it, so the emptiness check below proves that a
        // refusal clears old contents.
        std::vector<gpx_track::Point> t{gpx_track::Point{}};
        std::string why;
        EXPECT_FALSE(gpx_track::parse(r.text, &t, &why)) << r.text;
        EXPECT_NE(why.find(r.reason), std::string::npos) << why;
        EXPECT_TRUE(t.empty());
    }
    // Points outside a track are not the track's; waypoints are left alone.
    std::vector<gpx_track::Point> t;
    std::string why;
    // This is well-formed XML, so parsing succeeds and only the empty result is refused; that
    // message carries no line number, hence the exact comparison.
    EXPECT_FALSE(gpx_track::parse("<gpx><wpt lat=\"1\" lon=\"2\"/><trkpt lat=\"1\" lon=\"2\"/></gpx>", &t, &why));
    EXPECT_EQ(why, "no track points");
}

TEST(GpxTrack, LoadsAFileAndOnePointStandsStill) {
    const ZvTempDir dir("gpx_track");
    const std::string path = dir.path() + "/one.gpx";
    {
        // The inner scope closes the stream, so the text is written out before load() opens the
        // file.
        std::ofstream f(path);
        f << gpx("<trkpt lat=\"-33.8688\" lon=\"151.2093\"/>");
    }
    std::vector<gpx_track::Point> t;
    std::string why;
    ASSERT_TRUE(gpx_track::load(path, &t, &why)) << why;
    ASSERT_EQ(t.size(), 1u);
    EXPECT_DOUBLE_EQ(t[0].lon, 151.2093);
    // With a single point there is no leg to derive from or copy, so the speed keeps its default
    // of 0.
    EXPECT_EQ(t[0].speed, 0.0);
    EXPECT_FALSE(t[0].has_time);
    // With the file gone, the same path now takes the branch of load() that cannot open it.
    std::remove(path.c_str());
    EXPECT_FALSE(gpx_track::load(path, &t, &why));
    EXPECT_NE(why.find("cannot read"), std::string::npos);
}

}  // namespace
