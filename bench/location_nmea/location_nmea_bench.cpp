// The full sentence set of a fix with 24 satellites (GSA, VTG, RMC, GGA,
// GNS and the GSV of GPS and GLONASS) beside its baseline in the same run:
// the same fields formatted with one snprintf per sentence and no checks.
// Compare the rows' times as a ratio.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "loc_nmea.h"
#include "loc_nmea_fixes.h"

using namespace loc_nmea_testing;

namespace {

// Given to both generators, so the position sentences and the GSV cover the same two systems that
// skyOf fills in.
constexpr uint32_t kMask = LOC_NMEA_MASK_GPS | LOC_NMEA_MASK_GLONASS;

void BM_NmeaFullSet(benchmark::State &state) {
    // Built once outside the loop, so the row times only generating and joining. The 8 and 6 here
    // must agree with those given to skyOf, and with the baseline's literals: ids 01 to 08, ids 65
    // to 70 and the count 14.
    const Fix fix = fixAt(-33.5, 151.2, lowBits(8), lowBits(6));
    auto svs = std::make_unique<LocGnssSvStatus>();
    skyOf({{LOC_GNSS_CONSTELLATION_GPS, 12, 8}, {LOC_GNSS_CONSTELLATION_GLONASS, 12, 6}}, svs.get());
    for (auto _ : state) {
        std::vector<std::string> out;
        loc_nmea_generate_pos(fix.location, fix.extended, true, out, kMask);
        loc_nmea_generate_sv(*svs, kMask, out);
        const std::string text = loc_nmea_join(out);
        benchmark::DoNotOptimize(text);
    }
}

// One snprintf per sentence, the fields already at hand.
void BM_SnprintfPerSentence(benchmark::State &state) {
    const Fix fix = fixAt(-33.5, 151.2, lowBits(8), lowBits(6));
    // Degrees and minutes are worked out before the loop and the sign is dropped, so the S and E
    // in the formats hold only for a southern, eastern position. For -33.5 this gives 33 and 30.0,
    // printed by %02d%08.5f as 3330.00000.
    const double lat = fabs(fix.location.latitude), lon = fabs(fix.location.longitude);
    const int latDeg = int(lat), lonDeg = int(lon);
    const double latMin = (lat - latDeg) * 60, lonMin = (lon - lonDeg) * 60;
    for (auto _ : state) {
        std::vector<std::string> out;
        char b[200];
        // Twelve id slots, whatever the number used: eight ids and four empty fields here, six ids
        // and six empty fields in the next sentence.
        snprintf(b, sizeof b, "$GNGSA,A,3,01,02,03,04,05,06,07,08,,,,,%.1f,%.1f,%.1f,1*00\r\n", fix.extended.pdop,
                 fix.extended.hdop, fix.extended.vdop);
        out.emplace_back(b);
        snprintf(b, sizeof b, "$GNGSA,A,3,65,66,67,68,69,70,,,,,,,%.1f,%.1f,%.1f,2*00\r\n", fix.extended.pdop,
                 fix.extended.hdop, fix.extended.vdop);
        out.emplace_back(b);
        snprintf(b, sizeof b, "$GNVTG,%.1f,T,%.1f,M,%.1f,N,%.1f,K,A*00\r\n", fix.location.bearing, fix.location.bearing,
                 fix.location.speed * 1.9438444, fix.location.speed * 3.6);
        out.emplace_back(b);
        // Time and date are literals, so this row holds no calendar conversion. The *00 stands in
        // every sentence because no checksum is computed.
        snprintf(b, sizeof b, "$GNRMC,%02d%02d%02d.%02d,A,%02d%08.5f,S,%03d%08.5f,E,%.1f,%.1f,%02d%02d%02d,,,A,V*00\r\n",
                 12, 35, 19, 25, latDeg, latMin, lonDeg, lonMin, fix.location.speed * 1.9438444, fix.location.bearing,
                 15, 3, 26);
        out.emplace_back(b);
        snprintf(b, sizeof b, "$GPGGA,%02d%02d%02d.%02d,%02d%08.5f,S,%03d%08.5f,E,1,%02d,%.1f,%.1f,M,%.1f,M,,*00\r\n", 12,
                 35, 19, 25, latDeg, latMin, lonDeg, lonMin, 8, fix.extended.hdop, fix.extended.altitudeMeanSeaLevel,
                 fix.location.altitude - fix.extended.altitudeMeanSeaLevel);
        out.emplace_back(b);
        snprintf(b, sizeof b, "$GNGNS,%02d%02d%02d.%02d,%02d%08.5f,S,%03d%08.5f,E,%s,%02d,%.1f,%.1f,%.1f,,,V*00\r\n", 12,
                 35, 19, 25, latDeg, latMin, lonDeg, lonMin, "AANNNN", 14, fix.extended.hdop,
                 fix.extended.altitudeMeanSeaLevel, fix.location.altitude - fix.extended.altitudeMeanSeaLevel);
        out.emplace_back(b);
        for (int c = 0; c < 2; c++) {
            for (int j = 0; j < 3; j++) {
                // Four satellites a sentence, three sentences a system: c = 0 starts at 1, 5 and
                // 9, c = 1 at 65, 69 and 73, up to id 76.
                const int id = c * 64 + j * 4 + 1;
                snprintf(b, sizeof b, "$%sGSV,3,%d,12,%02d,%02d,%03d,%02d,%02d,%02d,%03d,%02d,%02d,%02d,%03d,%02d,%02d,%02d,%03d,%02d,1*00\r\n",
                         c ? "GL" : "GP", j + 1, id, 10, 30, 20, id + 1, 15, 60, 21, id + 2, 20, 90, 22, id + 3, 25, 120, 23);
                out.emplace_back(b);
            }
        }
        // Joined into one string, as loc_nmea_join does in the other row, so both end with the
        // same kind of result.
        std::string text;
        for (const auto &s : out) text += s;
        benchmark::DoNotOptimize(text);
    }
}

}  // namespace

BENCHMARK(BM_SnprintfPerSentence);
BENCHMARK(BM_NmeaFullSet);
BENCHMARK_MAIN();
